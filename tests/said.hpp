// What avrprobe says, built from its own texts (src/messages.hpp), so that
// a message is changed in one place; tests/messages_test.sh checks that
// the docs carry each text.
#pragma once

#include "messages.hpp"

#include <initializer_list>
#include <string>

// A message of avrprobe's whose values are all strings (%s), with the
// values filled in, in order.
inline std::string said(const char *format, std::initializer_list<std::string> values = {}) {
    std::string text = format;
    auto value = values.begin();
    for (std::size_t at = 0;
         (at = text.find("%s", at)) != std::string::npos && value != values.end(); ++value) {
        text.replace(at, 2, *value);
        at += value->size();
    }
    return text;
}
