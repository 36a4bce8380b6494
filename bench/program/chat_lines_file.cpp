// Writes the chat benchmarks' realistic lines, one a line, for the whole-program chat flood:
//   chat_lines_file <count>
#include <cstdlib>
#include <iostream>

#include "../chat_lines.hpp"

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 1000;
  for (const auto& line : qel_bench::realistic_chat_lines(count)) std::cout << line << '\n';
}
