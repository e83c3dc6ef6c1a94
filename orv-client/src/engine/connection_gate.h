#pragma once

namespace orv::detail {

// Which transfer may open a new connection. Over HTTP/2 libcurl opens one for
// every transfer that finds the open connections full of streams, even while
// another is being opened for the same reason: with more jobs than the server
// allows streams, or when a GOAWAY sends many streams off at once, each
// waiting transfer dialled its own (157 connections at --jobs 256, most of
// them carrying one request). The gate lets one connection at a time be
// opened over HTTP/2; a transfer turned away waits until that one is up and
// then most often finds room on it. Over HTTP/1.1 every transfer needs a
// connection of its own, and before the protocol is known libcurl's PIPEWAIT
// holds the others back itself: then every opening is let through.
//
// Transfers are named by any address that stays theirs while they run.
class connection_gate {
 public:
  // Whether `transfer` may open a connection now. When it may over HTTP/2,
  // it is the one opening until connected() or ended() names it.
  bool may_open(const void* transfer);

  // `transfer`'s connection is up; `http2` tells what it speaks.
  void connected(const void* transfer, bool http2);

  // `transfer`'s attempt ended, connected or not.
  void ended(const void* transfer);

  // Whether a connection is being opened that a turned-away transfer should
  // wait for.
  bool opening() const { return opener_ != nullptr; }

 private:
  bool http2_ = false;
  const void* opener_ = nullptr;
};

}  // namespace orv::detail
