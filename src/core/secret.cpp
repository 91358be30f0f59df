/*
 * Keeps secret text in a buffer that is overwritten before it is freed. `wipe` is the one place
 * where the class releases a buffer that holds text, and assignment, growth and destruction all go
 * through it. Free functions do the same overwriting for plain strings and JSON trees.
 */
#include "core/secret.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "core/json.hpp"

namespace keldmarch_mail {
namespace {
std::atomic<SecretString::WipeObserver> wipe_observer{nullptr};
}

void SecretString::set_wipe_observer(WipeObserver observer) {
    wipe_observer.store(observer);
}

SecretString SecretString::take(std::string& text) {
    SecretString s(text);
    wipe_string(text);
    return s;
}

SecretString::SecretString(SecretString&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
    // The moved-from pointer is null, so zero sizes make the source a consistent empty text.
    other.size_ = other.capacity_ = 0;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        // Moving into `data_` directly would free the old buffer without overwriting it.
        wipe();
        data_ = std::move(other.data_);
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

void SecretString::wipe() {
    if (data_) {
        // OPENSSL_cleanse is not optimized away, as a plain memset before a free may be.
        OPENSSL_cleanse(data_.get(), capacity_ + 1);
        if (auto observer = wipe_observer.load()) observer(data_.get(), capacity_ + 1);
        data_.reset();
    }
    size_ = capacity_ = 0;
}

void SecretString::reserve(std::size_t capacity) {
    // The test of `data_` matters for capacity 0: assigning an empty text still needs one byte for
    // the terminating zero.
    if (capacity <= capacity_ && data_) return;
    auto fresh = std::make_unique<char[]>(capacity + 1);
    if (size_) std::memcpy(fresh.get(), data_.get(), size_);
    fresh[size_] = '\0';
    // `wipe` sets the size to zero, so it is saved first.
    const std::size_t keep = size_;
    wipe();
    data_ = std::move(fresh);
    size_ = keep;
    capacity_ = capacity;
}

void SecretString::assign(std::string_view text) {
    wipe();
    reserve(text.size());
    if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
    size_ = text.size();
    data_[size_] = '\0';
}

void SecretString::append(std::string_view text) {
    // With capacity 10 and size 8, adding 5 bytes reserves max(20, 13) = 20.
    if (size_ + text.size() > capacity_) reserve(std::max(capacity_ * 2, size_ + text.size()));
    if (!text.empty()) std::memcpy(data_.get() + size_, text.data(), text.size());
    size_ += text.size();
    data_[size_] = '\0';
}

void wipe_string(std::string& text) {
    // capacity() excludes the terminating zero; the buffer (inline or heap) holds one more.
    OPENSSL_cleanse(text.data(), text.capacity() + 1);
    text.clear();
    text.shrink_to_fit();
}

void wipe_strings(Json& value) {
    if (auto* text = value.if_string()) {
        OPENSSL_cleanse(text->data(), text->capacity());
        text->clear();
    } else if (auto* array = value.if_array()) {
        for (auto& element : *array) wipe_strings(element);
    } else if (auto* object = value.if_object()) {
        // Only the values are overwritten; member names stay.
        for (auto& member : *object) wipe_strings(member.value());
    }
}

}  // namespace keldmarch_mail
