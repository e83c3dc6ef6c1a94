#pragma once

#include <string>

namespace orv::batch {

// Reads the names of a list (standard input) as they arrive, never waiting:
// a name is taken as soon as its separator is there, and memory holds one
// block of input and the name being read, however long the list.
class list_reader {
 public:
  enum class state { name, waiting, ended };

  void start(int fd, char separator);

  // The next name, without its separator; empty names are passed over. A
  // last name without a separator counts once the input has ended.
  // `waiting` when no whole name is there yet and the input has nothing to
  // read: fd() becomes readable once it has.
  state next(std::string& name);
  int fd() const { return fd_; }

 private:
  bool take_name(std::string& name);

  int fd_ = -1;
  char separator_ = '\n';
  bool ended_ = false;
  std::string block_;
  std::size_t begin_ = 0;
  std::string pending_;  // the start of a name whose end is not read yet
};

}  // namespace orv::batch
