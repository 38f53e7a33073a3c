// UTF-8 text and the UTF-16 text of the Windows calls. The program holds UTF-8 everywhere and
// turns it wide only at a system call; only Windows sources include this.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace corvane
