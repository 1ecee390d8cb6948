/*
 * Serves small plaintext HTTP endpoints for metrics, readiness and liveness from the caller's
 * io_context, one request per connection. An accept loop hands each socket to an object that reads
 * the request head, builds the answer through the caller's callbacks, writes it and closes. The
 * pending handlers own these objects, and each object in turn owns the listener's shared state, so
 * closing the listener ends the accepting but lets open connections finish. The count of
 * connections and the list of those still waiting have no lock, so all handlers must run on one
 * thread.
 */
#include "frontend/metrics_listener.h"

#include <boost/asio.hpp>
#include <list>
#include <stdexcept>

#include "frontend/access_log.h"

namespace pedidos {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Size of each connection's read buffer: a request head, its closing blank line included, must fit
// in it.
constexpr std::size_t kMaxRequestBytes = 4096;
// A scraper sends its request as soon as it is connected: a connection
// without a whole request head by then is closed.
constexpr auto kRequestTimeout = std::chrono::seconds(1);
// Writing the answer, once the request has come.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// Connections served at once. Beyond them, a new connection takes the place
// of the oldest one still waiting for its request, so that idle connections
// never keep a scrape out; when every connection is being answered, the new
// one is closed unanswered.
constexpr std::size_t kMaxConnections = 64;

}  // namespace

std::string HostAndPort(const std::string& address, std::uint16_t port) {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return host + ":" + std::to_string(port);
}

// Opens, binds and listens, or throws std::runtime_error at the first step that fails. `purpose`
// goes into the message as it stands, so a nonempty one must end with a space. `address` must be a
// numeric IP address: make_address resolves no host names.
void ListenOn(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port,
              std::string_view purpose) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  const auto fail = [&](const boost::system::error_code& error) {
    throw std::runtime_error("cannot listen " + std::string(purpose) + "on " +
                             HostAndPort(address, port) + ": " + error.message());
  };
  if (ec) fail(ec);
  const tcp::endpoint endpoint(ip, port);
  if (acceptor.open(endpoint.protocol(), ec); ec) fail(ec);
  // Must come before bind to have effect: a restarted process can then bind the port while old
  // connections linger in TIME_WAIT.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) fail(ec);
  if (acceptor.bind(endpoint, ec); ec) fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) fail(ec);
}

class MetricsListener::Impl : public std::enable_shared_from_this<MetricsListener::Impl> {
 public:
  Impl(asio::io_context& io, std::function<std::string()> render,
       std::function<std::string()> readiness)
      : io_(io), acceptor_(io), render_(std::move(render)), readiness_(std::move(readiness)) {}

  class Scrape;

  void Accept() {
    acceptor_.async_accept(
        io_, [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
          // Returning without another Accept ends the loop and lets go of this handler's reference
          // to the listener. Other errors fall through, so one failed accept does not stop the
          // serving.
          if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
          if (!ec) {
            // With 64 open, dropping a waiting connection brings the count to 63 at once and the
            // new one makes it 64 again. If none is waiting, the count stays at 64 and the new
            // socket is closed.
            if (self->open_ >= kMaxConnections) self->DropOldestWaiting();
            if (self->open_ < kMaxConnections) {
              std::make_shared<Scrape>(self, std::move(socket))->Start();
            } else {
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
        : listener_(std::move(listener)),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()) {
      ++listener_->open_;
    }
    // Covers a connection whose handlers are destroyed without being run, as when the io_context
    // goes; after Drop it changes nothing.
    ~Scrape() { Leave(); }

    void Start() {
      // Done here and not in the constructor, where weak_from_this is still empty. The list holds
      // weak references, so it keeps no connection alive, and a std::list iterator stays valid
      // while other entries come and go.
      waiting_at_ = listener_->waiting_.insert(listener_->waiting_.end(), weak_from_this());
      waiting_ = true;
      StartTimer(kRequestTimeout);
      Read();
    }

    // Ends the connection unanswered; its place is free at once, while its
    // handlers still run to let go of it.
    void Drop() {
      // May run more than once, since closing the socket makes a pending read fail and call Drop
      // again. The flags behind Leave keep the unsigned count from being lowered twice.
      Leave();
      boost::system::error_code ignored;
      socket_.close(ignored);
      timer_.cancel();
    }

   private:
    void StartTimer(std::chrono::steady_clock::duration timeout) {
      timer_.expires_after(timeout);
      // The handler owns the connection until the timer fires or is cancelled, which is why Drop
      // cancels it.
      timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->Drop();
      });
    }

    // Leaves the listener's list of connections waiting for their request.
    void StopWaiting() {
      if (!waiting_) return;
      listener_->waiting_.erase(waiting_at_);
      waiting_ = false;
    }
    // Gives up the connection's place among the listener's connections.
    void Leave() {
      StopWaiting();
      if (!counted_) return;
      --listener_->open_;
      counted_ = false;
    }

    void Read() {
      socket_.async_read_some(
          asio::buffer(buffer_ + used_, sizeof buffer_ - used_),
          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            // End of stream counts as an error here: a client that closes its sending side before
            // the head is complete gets no answer.
            if (ec) {
              self->Drop();
              return;
            }
            self->Received(n);
          });
    }

    void Received(std::size_t n) {
      used_ += n;
      // The whole buffer is searched after each read, so a blank line split between two reads is
      // still found.
      const std::string_view head(buffer_, used_);
      if (head.find("\r\n\r\n") == std::string_view::npos &&
          head.find("\n\n") == std::string_view::npos) {
        if (used_ < sizeof buffer_) {
          Read();
          return;
        }
        Answer("431 Request Header Fields Too Large", "text/plain",
               "Request Header Fields Too Large\n");
        return;
      }
      const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
      const std::string_view method = line.substr(0, line.find(' '));
      // "GET /metrics?x=1 HTTP/1.1" gives the method "GET", then the target "/metrics" once the
      // version and the query are cut off. A line without a space leaves the target empty, which
      // is answered 404.
      std::string_view target =
          line.size() > method.size() ? line.substr(method.size() + 1) : std::string_view();
      target = target.substr(0, target.find(' '));
      target = target.substr(0, target.find('?'));
      const bool head_only = method == "HEAD";
      if (target != "/metrics" && target != "/ready" && target != "/healthz") {
        Answer("404 Not Found", "text/plain", "Not Found\n");
      } else if (method != "GET" && !head_only) {
        Answer("405 Method Not Allowed", "text/plain", "Method Not Allowed\n");
      } else if (target == "/healthz") {
        // The 6 is the length of "alive\n": a HEAD answer has no body but announces the length GET
        // would send.
        Answer("200 OK", "text/plain", head_only ? std::string() : "alive\n", 6);
      } else if (target == "/ready") {
        std::string reason;
        try {
          // Without a readiness callback the instance counts as ready; an exception from it counts
          // as the reason for not being ready.
          reason = listener_->readiness_ ? listener_->readiness_() : std::string();
        } catch (const std::exception& error) {
          reason = error.what();
        }
        std::string body = reason.empty() ? std::string("ready\n") : "not ready: " + reason + "\n";
        // Taken before the body is moved from in the call below.
        const std::size_t length = body.size();
        Answer(reason.empty() ? "200 OK" : "503 Service Unavailable", "text/plain",
               head_only ? std::string() : std::move(body), length);
      } else {
        std::string body;
        try {
          body = listener_->render_();
        } catch (const std::exception& error) {
          Answer("500 Internal Server Error", "text/plain", std::string(error.what()) + "\n");
          return;
        }
        // The body is copied, not moved: the order in which arguments are evaluated is
        // unspecified, and size() must see it intact.
        Answer("200 OK", "text/plain; version=0.0.4; charset=utf-8",
               head_only ? std::string() : body, body.size());
      }
    }

    // Without `length`, Content-Length is the size of `body`; HEAD answers pass it because their
    // body is empty.
    void Answer(std::string_view status, std::string_view content_type, std::string body,
                std::size_t length = std::string::npos) {
      // From here on a new connection can no longer displace this one. Restarting the timer
      // cancels the wait for the head, whose handler then gets an error code and does not drop the
      // connection.
      StopWaiting();
      StartTimer(kAnswerTimeout);
      response_ = "HTTP/1.1 " + std::string(status) +
                  "\r\nDate: " + std::string(CurrentHttpDate()) +
                  "\r\nContent-Type: " + std::string(content_type) + "\r\nContent-Length: " +
                  std::to_string(length == std::string::npos ? body.size() : length) +
                  "\r\nConnection: close\r\n\r\n" + body;
      asio::async_write(socket_, asio::buffer(response_),
                        [self = shared_from_this()](boost::system::error_code, std::size_t) {
                          boost::system::error_code ignored;
                          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          self->Drop();
                        });
    }

    std::shared_ptr<Impl> listener_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    bool counted_ = true;   // in listener_->open_
    bool waiting_ = false;  // in listener_->waiting_, at waiting_at_
    std::list<std::weak_ptr<Scrape>>::iterator waiting_at_;
    char buffer_[kMaxRequestBytes];
    std::size_t used_ = 0;
    // A member because async_write reads from it after Answer has returned.
    std::string response_;
  };

  // Makes room for a new connection: drops the oldest one still waiting for
  // its request, when there is one.
  void DropOldestWaiting() {
    while (!waiting_.empty()) {
      const std::shared_ptr<Scrape> oldest = waiting_.front().lock();
      if (oldest) {
        // Drop takes the entry off the list itself, through Leave, so it is not popped here.
        oldest->Drop();
        return;
      }
      waiting_.pop_front();
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  const std::function<std::string()> render_;
  const std::function<std::string()> readiness_;
  // On io_'s one thread only.
  std::size_t open_ = 0;
  std::list<std::weak_ptr<Scrape>> waiting_;  // connections without their request yet, oldest first
};

// Accept needs shared_from_this, so it is called once the shared_ptr exists, not in Impl's
// constructor. If ListenOn throws, no handler has been started yet.
MetricsListener::MetricsListener(asio::io_context& io, const std::string& address,
                                 std::uint16_t port, std::function<std::string()> render,
                                 std::function<std::string()> readiness)
    : impl_(std::make_shared<Impl>(io, std::move(render), std::move(readiness))) {
  ListenOn(impl_->acceptor_, address, port, "for metrics ");
  impl_->Accept();
}

MetricsListener::~MetricsListener() { Close(); }

// Asks the socket, so that a requested port 0 yields the port the system chose; 0 once the
// acceptor is closed.
std::uint16_t MetricsListener::port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

// Connections already accepted keep the shared state and may still call the callbacks afterwards,
// so what these refer to must live as long as the io_context runs handlers.
void MetricsListener::Close() {
  boost::system::error_code ignored;
  impl_->acceptor_.close(ignored);
}

}  // namespace pedidos
