#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::detail {

// One photo as the Base64 text of its bytes, produced a slice at a time as it
// is read, so that neither the photo nor its text is ever held whole. The
// file is opened and its size taken once, so the length of the text is known
// before the first byte is sent.
class photo_body {
 public:
  photo_body() = default;
  photo_body(const photo_body&) = delete;
  photo_body& operator=(const photo_body&) = delete;
  photo_body(photo_body&& other) noexcept;
  photo_body& operator=(photo_body&& other) noexcept;
  ~photo_body();

  // Opens the regular file at `path`, of any length. Anything else (a
  // directory, a FIFO, a device) fails at once, without waiting on it. On
  // failure returns false and sets `problem` to a message naming what went
  // wrong (not the path).
  bool open(const std::string& path, std::string& problem);
  // The same for a file opened already: its size is taken once, from the
  // descriptor, which stays the caller's (it must stay open until the body
  // is closed), and the file is read from its start whatever its offset.
  bool open_descriptor(int fd, std::string& problem);
  // The file `name` in the directory open at `directory_fd`; a symbolic
  // link under that name fails unless `follow_link`.
  bool open_at(int directory_fd, const std::string& name, bool follow_link, std::string& problem);
  // Takes the photo from memory instead, which must stay as it is until the
  // body is closed; the text is encoded from it slice by slice all the same.
  bool open_bytes(std::string_view bytes);
  void close();

  // The length of the Base64 text: 4 characters for every 3 bytes or part.
  std::uint64_t encoded_size() const { return encoded_size_; }

  // Fills `buffer` with up to `capacity` further characters of the text and
  // returns how many; 0 at its end. Returns `failed_read` when the file can
  // no longer be read or no longer has the size it had when opened; then
  // problem() tells why.
  static constexpr std::size_t failed_read = static_cast<std::size_t>(-1);
  std::size_t read(char* buffer, std::size_t capacity);

  // Moves to `offset` characters from the start of the text; false when that
  // lies past its end.
  bool seek(std::uint64_t offset);

  // Where in the text the next read starts: 0 after open, the end once all
  // of it was handed out.
  std::uint64_t position() const { return position_; }

  const std::string& problem() const { return problem_; }

 private:
  // The next `wanted` bytes of the photo, read into slice_ from a file; or
  // nothing, with problem_ set.
  const unsigned char* read_slice(std::size_t wanted);
  // Where a newly opened photo of `photo_size` bytes starts.
  void start_text(std::uint64_t photo_size);
  // Reads the next slice and keeps its text in encoded_.
  bool encode_next_slice();
  const unsigned char* fail(const std::string& problem);

  // Whether to check the descriptor's kind and size: false once opened.
  bool take_size(std::string& problem);

  int fd_ = -1;
  bool owns_fd_ = false;  // opened here, so closed here
  const unsigned char* memory_ = nullptr;  // the photo, when it came from memory
  std::uint64_t file_size_ = 0;
  std::uint64_t encoded_size_ = 0;
  std::uint64_t next_file_offset_ = 0;  // always a multiple of 3
  std::vector<unsigned char> slice_;
  std::string encoded_;                  // the current slice's text
  std::size_t encoded_taken_ = 0;        // of encoded_, already handed out
  std::uint64_t position_ = 0;
  std::string problem_;
};

}  // namespace orv::detail
