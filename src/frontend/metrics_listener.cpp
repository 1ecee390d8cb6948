/*
 * Answers metrics requests with a small hand-written HTTP/1.1 exchange over Asio. The constructor
 * opens the acceptor through ListenOn and starts the accept loop; each admitted connection becomes
 * a Scrape that reads a head, calls the render function and writes one response. Pending handlers
 * hold shared pointers, so a Scrape lives until its last handler is gone and keeps Impl alive past
 * the MetricsListener. The scrape count they share rises on accept and falls when a Scrape is
 * destroyed.
 */
#include "frontend/metrics_listener.h"

#include <boost/asio.hpp>
#include <atomic>
#include <stdexcept>

#include "frontend/access_log.h"

namespace pedidos {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxRequestBytes = 4096;
// Covers the whole connection, reads and answer together; incoming bytes do not extend it.
constexpr auto kScrapeTimeout = std::chrono::seconds(10);
// Scrapes served at once; a connection beyond them is closed unanswered.
constexpr int kMaxScrapes = 16;

}  // namespace

std::string HostAndPort(const std::string& address, std::uint16_t port) {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return host + ":" + std::to_string(port);
}

void ListenOn(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port, std::string_view purpose) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  const auto fail = [&](const boost::system::error_code& error) {
    throw std::runtime_error("cannot listen " + std::string(purpose) + "on " + HostAndPort(address, port) + ": " +
                             error.message());
  };
  if (ec) fail(ec);
  const tcp::endpoint endpoint(ip, port);
  if (acceptor.open(endpoint.protocol(), ec); ec) fail(ec);
  // Set before bind, which could otherwise fail after a restart while connections of the previous
  // process linger in TIME_WAIT.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) fail(ec);
  if (acceptor.bind(endpoint, ec); ec) fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) fail(ec);
}

class MetricsListener::Impl : public std::enable_shared_from_this<MetricsListener::Impl> {
 public:
  Impl(asio::io_context& io, std::function<std::string()> render)
      : io_(io), acceptor_(io), render_(std::move(render)) {}

  void Accept() {
    // The strand becomes the socket's executor and the Scrape's timer takes it over, so one
    // connection's handlers never overlap even when several threads run io_.
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (!ec) {
        // fetch_add returns the count before this connection: 15 admits the sixteenth, 16 turns
        // the next away. A refused connection has no Scrape whose destructor would lower the
        // count, so that is done here.
        if (self->scrapes_.fetch_add(1) < kMaxScrapes) {
          std::make_shared<Scrape>(self, std::move(socket))->Start();
        } else {
          self->scrapes_.fetch_sub(1);
          boost::system::error_code ignored;
          socket.close(ignored);
        }
      }
      self->Accept();
    });
  }

  // One connection: reads a request head, answers it, closes.
  class Scrape : public std::enable_shared_from_this<Scrape> {
   public:
    Scrape(std::shared_ptr<Impl> listener, tcp::socket socket)
        : listener_(std::move(listener)), socket_(std::move(socket)), timer_(socket_.get_executor()) {}
    ~Scrape() { listener_->scrapes_.fetch_sub(1); }

    void Start() {
      timer_.expires_after(kScrapeTimeout);
      // Closing the socket makes a pending read or write fail, and its handler then releases the
      // Scrape. A cancelled wait arrives with an error and does nothing.
      timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) {
          boost::system::error_code ignored;
          self->socket_.close(ignored);
        }
      });
      Read();
    }

   private:
    void Read() {
      socket_.async_read_some(asio::buffer(buffer_ + used_, sizeof buffer_ - used_),
                              [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                if (ec) {
                                  // The waiting timer also holds the Scrape; without the cancel, a
                                  // client that hung up would occupy a slot until the timeout.
                                  self->timer_.cancel();
                                  return;
                                }
                                self->Received(n);
                              });
    }

    void Received(std::size_t n) {
      used_ += n;
      const std::string_view head(buffer_, used_);
      // The whole buffer is searched each time because the blank line may arrive split across
      // reads. Reading goes on only while space is left, so no read gets an empty buffer.
      if (head.find("\r\n\r\n") == std::string_view::npos && head.find("\n\n") == std::string_view::npos) {
        if (used_ < sizeof buffer_) {
          Read();
          return;
        }
        Answer("431 Request Header Fields Too Large", "text/plain", "Request Header Fields Too Large\n");
        return;
      }
      // For "GET /metrics?x=1 HTTP/1.1" the method is "GET" and the target ends up as "/metrics".
      // A line without a space leaves the target empty and gets 404.
      const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
      const std::string_view method = line.substr(0, line.find(' '));
      std::string_view target = line.size() > method.size() ? line.substr(method.size() + 1) : std::string_view();
      target = target.substr(0, target.find(' '));
      target = target.substr(0, target.find('?'));
      if (target != "/metrics") {
        Answer("404 Not Found", "text/plain", "Not Found\n");
      } else if (method != "GET" && method != "HEAD") {
        Answer("405 Method Not Allowed", "text/plain", "Method Not Allowed\n");
      } else {
        std::string body;
        try {
          body = listener_->render_();
        } catch (const std::exception& error) {
          Answer("500 Internal Server Error", "text/plain", std::string(error.what()) + "\n");
          return;
        }
        // HEAD sends no body but declares the length GET would have, hence the separate size
        // argument.
        Answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", method == "HEAD" ? std::string() : body,
               body.size());
      }
    }

    void Answer(std::string_view status, std::string_view content_type, std::string body,
                std::size_t length = std::string::npos) {
      response_ = "HTTP/1.1 " + std::string(status) + "\r\nDate: " + std::string(CurrentHttpDate()) +
                  "\r\nContent-Type: " + std::string(content_type) +
                  "\r\nContent-Length: " + std::to_string(length == std::string::npos ? body.size() : length) +
                  "\r\nConnection: close\r\n\r\n" + body;
      // The write outlasts this call, so the text it reads is kept in a member.
      asio::async_write(socket_, asio::buffer(response_),
                        [self = shared_from_this()](boost::system::error_code, std::size_t) {
                          boost::system::error_code ignored;
                          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          self->socket_.close(ignored);
                          self->timer_.cancel();
                        });
    }

    std::shared_ptr<Impl> listener_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    char buffer_[kMaxRequestBytes];
    std::size_t used_ = 0;
    std::string response_;
  };

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  const std::function<std::string()> render_;
  std::atomic<int> scrapes_{0};
};

MetricsListener::MetricsListener(asio::io_context& io, const std::string& address, std::uint16_t port,
                                 std::function<std::string()> render)
    : impl_(std::make_shared<Impl>(io, std::move(render))) {
  ListenOn(impl_->acceptor_, address, port, "for metrics ");
  impl_->Accept();
}

// The pending accept keeps Impl alive by itself; without Close the loop would go on accepting
// after this object is gone.
MetricsListener::~MetricsListener() { Close(); }

std::uint16_t MetricsListener::port() const {
  // Asks the socket, so a listener opened on port 0 reports the port the system chose; 0 once
  // closed.
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void MetricsListener::Close() {
  boost::system::error_code ignored;
  impl_->acceptor_.close(ignored);
}

}  // namespace pedidos
