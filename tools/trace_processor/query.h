// The queries the stand-in answers, recognised by their exact text, and their answers
// printed as Perfetto's shell prints a one-column result: a header line with the column
// name in double quotes, then each text value in double quotes on a line of its own.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "trace_decoder.h"

namespace tp {

struct Query {
  enum class Kind {
    frames_of_package,   // actual frame timeline rows whose layer is like %pkg%
    frames_all,          // every actual frame timeline row
    release_of_package,  // buffer-release slices whose name is like %pkg%
    release_all,         // every buffer-release slice
    release_names,       // the six most frequent buffer-release slice names
  };
  Kind kind;
  std::string package;  // empty unless the query names one
};

// The query behind an SQL text, or nothing when the text is not one of the known queries.
// Surrounding blanks and one trailing semicolon are allowed.
std::optional<Query> recognise(std::string_view sql);

// SQL LIKE: '%' any run, '_' any one byte, ASCII letters compared without case.
bool sql_like(std::string_view text, std::string_view pattern);

// Reads the trace and prints the answer to `out`; problems go to `err`. Returns the exit
// status: 0 when the trace was read (rows may be empty), 1 when it could not be opened.
int answer(const Query& q, const std::string& trace_path, std::FILE* out, std::FILE* err,
           const Limits& limits = {});

// The same over a trace held in memory (tests and the fuzzer).
int answer_bytes(const Query& q, const uint8_t* data, size_t size, std::FILE* out, std::FILE* err,
                 const Limits& limits = {});

}  // namespace tp
