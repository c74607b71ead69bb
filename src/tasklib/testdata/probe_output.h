// What the probe programs print: a line at a time, flushed at once, so that the order of lines
// from several threads and from the exit handlers is the order they happened in.
#pragma once

#include <cstdio>

namespace qel::tasklib::probe {

inline void print(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

}  // namespace qel::tasklib::probe
