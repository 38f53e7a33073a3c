// Small text helpers for phone output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::string_view trim(std::string_view s);
std::vector<std::string_view> split_ws(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);
// Lines without their line ends; a last line without a line end counts too.
std::vector<std::string_view> lines(std::string_view s);
std::string to_lower(std::string_view s);
bool contains(std::string_view haystack, std::string_view needle);

// Phone output as the program uses it: bytes that are not UTF-8 become U+FFFD, and
// CR LF and a lone CR become LF.
std::string clean_text(std::string_view raw);

}  // namespace corvane
