/*
 * Walks a parsed JSON tree depth first and overwrites each string value in place.
 */
#include "admin/secret_body.hpp"

#include <openssl/crypto.h>

namespace keldmarch_mail::admin {

void wipe_strings(Json& value) {
    if (auto* text = value.if_string()) {
        // Must come before clear(); unlike a plain memset, this write is not optimized away.
        OPENSSL_cleanse(text->data(), text->capacity());
        text->clear();
    } else if (auto* array = value.if_array()) {
        for (auto& element : *array) wipe_strings(element);
    } else if (auto* object = value.if_object()) {
        for (auto& member : *object) wipe_strings(member.value());
    }
}

}  // namespace keldmarch_mail::admin
