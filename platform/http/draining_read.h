#pragma once

// Socket reads that tell Asio's reactor when the socket has nothing left.
//
// Asio starts every read with an attempt on the socket before it waits in
// epoll, and only an end of stream or an error stops that. So a read that
// follows one which took everything the socket held costs a system call
// that finds nothing: the wait for an answer after a request has gone out,
// the peer-close watch after a request was read, the wait for the next
// request on a keep-alive connection. With `EnableReadHints` on the socket
// the kernel says, with every read, how much it still holds (a received end
// of stream counts as something); a read into a `DrainingBuffer` that
// leaves nothing reports the socket as exhausted, the way Asio reports an
// end of stream. The reactor then queues the next read on that socket
// without an attempt until epoll says that there is something to read.
// Sockets are registered edge-triggered, so every byte and every close that
// arrives after such a read is reported, under the same lock as the read.
//
// What the hint cannot see is a reset that came in with the last bytes read:
// the next read then waits for epoll, which has reported the reset already.
// A read that may follow such a reset without anything sent in between (the
// next piece of a body) must try the socket itself first; one that follows
// a request or an answer written on the socket learns of it from the write.
//
// The reactor's receive is specialised for the buffer here: include this in
// every file that reads into one, before the first such read.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>
// The reactor's own headers after the public ones they take for granted.
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/beast/core/buffers_prefix.hpp>

namespace pontrel::platform::http {

// Asks the kernel to tell, with every read, what the socket still holds.
// False where it cannot; reads into a DrainingBuffer then behave as others.
inline bool EnableReadHints(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

// One mutable buffer as a buffer sequence of its own type. Read from a
// socket without read hints it behaves as any buffer: the kernel sends no
// hint, and the read never reports the socket exhausted.
class DrainingBuffer {
 public:
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;

  DrainingBuffer() = default;
  DrainingBuffer(void* data, std::size_t size) : buffer_(data, size) {}
  explicit DrainingBuffer(boost::asio::mutable_buffer buffer) : buffer_(buffer) {}

  const_iterator begin() const { return &buffer_; }
  const_iterator end() const { return &buffer_ + 1; }

 private:
  boost::asio::mutable_buffer buffer_;
};

namespace draining_internal {

namespace adetail = boost::asio::detail;

// The reactor's receive for a sequence of at most one buffer: one system
// call as in Asio's own, which also brings the kernel's hint.
template <class Buffers>
class RecvOpBase : public adetail::reactor_op {
 public:
  RecvOpBase(const boost::system::error_code& success_ec, adetail::socket_type socket,
             adetail::socket_ops::state_type state, const Buffers& buffers,
             boost::asio::socket_base::message_flags flags, func_type complete_func)
      : adetail::reactor_op(success_ec, &RecvOpBase::DoPerform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status DoPerform(adetail::reactor_op* base) {
    auto* o = static_cast<RecvOpBase*>(base);
    auto it = boost::asio::buffer_sequence_begin(o->buffers_);
    const boost::asio::mutable_buffer b = it != boost::asio::buffer_sequence_end(o->buffers_)
                                              ? boost::asio::mutable_buffer(*it)
                                              : boost::asio::mutable_buffer();
    const bool stream = (o->state_ & adetail::socket_ops::stream_oriented) != 0;
    iovec iov{b.data(), b.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t got;
    do {
      got = ::recvmsg(o->socket_, &m, o->flags_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return stream ? done_and_exhausted : done;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(got);
    if (stream && got == 0 && b.size() > 0) {
      o->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    o->ec_ = boost::system::error_code();
    if (!stream) return done;
    int left = -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); h != nullptr; h = CMSG_NXTHDR(&m, h)) {
      if (h->cmsg_level == IPPROTO_TCP && h->cmsg_type == TCP_CM_INQ &&
          h->cmsg_len >= CMSG_LEN(sizeof(int))) {
        std::memcpy(&left, CMSG_DATA(h), sizeof left);
      }
    }
    // Nothing left and no end of stream waiting (the hint counts one).
    return left == 0 ? done_and_exhausted : done;
  }

 private:
  adetail::socket_type socket_;
  adetail::socket_ops::state_type state_;
  Buffers buffers_;
  boost::asio::socket_base::message_flags flags_;
};

}  // namespace draining_internal
}  // namespace pontrel::platform::http

namespace boost::asio::detail {

// The socket's own reads into the buffer.
template <>
class reactive_socket_recv_op_base<pontrel::platform::http::DrainingBuffer>
    : public pontrel::platform::http::draining_internal::RecvOpBase<
          pontrel::platform::http::DrainingBuffer> {
 public:
  using RecvOpBase::RecvOpBase;
};

// Reads through Beast's `basic_stream`, which passes a prefix of the buffer.
template <>
class reactive_socket_recv_op_base<
    boost::beast::buffers_prefix_view<pontrel::platform::http::DrainingBuffer>>
    : public pontrel::platform::http::draining_internal::RecvOpBase<
          boost::beast::buffers_prefix_view<pontrel::platform::http::DrainingBuffer>> {
 public:
  using RecvOpBase::RecvOpBase;
};

}  // namespace boost::asio::detail
