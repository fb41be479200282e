// The fields of a CSV file a step wrote, line by line, the header first: a
// plain split at commas, enough for the numbers and names the tests write.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace orv_test {

inline std::vector<std::vector<std::string>> read_csv_fields(const std::string &path) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f(1);
    for (char ch : line) {
      if (ch == ',')
        f.emplace_back();
      else
        f.back() += ch;
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace orv_test
