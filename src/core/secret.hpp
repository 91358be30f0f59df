#pragma once
// A text that holds a secret (a password, an access token, a PKCE verifier,
// the OAuth client secret). Its buffer is overwritten with zero bytes before
// it is released, and before it is given up when the text grows, so no copy
// of the secret is left behind in freed memory. Copies are explicit.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace keldmarch_mail {

class SecretString {
  public:
    SecretString() = default;
    explicit SecretString(std::string_view text) { assign(text); }
    // Takes the text and wipes the source string's buffer.
    static SecretString take(std::string& text);

    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipe(); }

    SecretString copy() const { return SecretString(view()); }
    void assign(std::string_view text);
    void append(std::string_view text);
    // Wipes and empties the text, releasing its buffer.
    void clear() { wipe(); }

    std::string_view view() const { return {data_.get() ? data_.get() : "", size_}; }
    const char* c_str() const { return data_ ? data_.get() : ""; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

    // Test hook: called with the buffer right after it is overwritten and just
    // before it is freed, so a test can see the zero bytes.
    using WipeObserver = void (*)(const char* buffer, std::size_t capacity);
    static void set_wipe_observer(WipeObserver observer);

  private:
    void wipe();
    void reserve(std::size_t capacity);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // bytes of data_, the terminating zero excluded
};

// Overwrites every byte of a plain string's allocated buffer (its spare
// capacity included) with zero bytes, then empties it.
void wipe_string(std::string& text);

}  // namespace keldmarch_mail
