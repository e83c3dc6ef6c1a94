#include "orv/file_content.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace orv {

int get_file_content(const char* filename, std::string* out) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) return -1;

  // A directory opens as a stream and reads as empty; only the file's type
  // tells it apart from an empty file.
  std::error_code error;
  if (!std::filesystem::is_regular_file(filename, error)) return -1;
  const std::uintmax_t size = std::filesystem::file_size(filename, error);
  if (error || size > std::string().max_size()) return -1;

  std::string content(static_cast<std::size_t>(size), '\0');
  if (!in.read(content.data(), static_cast<std::streamsize>(content.size()))) return -1;

  // The file may have grown since its size was taken; keep the whole of it.
  std::string rest;
  getall(in, rest);
  content += rest;

  *out = std::move(content);
  return 0;
}

}  // namespace orv
