/*
 * Runs an HTTPS server on loopback that answers requests with one canned reply and records what it
 * received. The constructor creates a self-signed certificate, writes it to a temporary file for
 * clients to trust and starts one thread that runs the accept loop; each connection becomes a
 * coroutine on that thread. After the handshake the negotiated protocol selects either the
 * HTTP/1.1 loop or an nghttp2 session, and both record a request before sending its reply. The
 * accessors copy the records under a mutex, while the reply and the offered protocol are set
 * before the thread starts.
 */
#include "support/tls_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/recorded_request.hpp"

namespace tollmark::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself. The "hash" value
  // is worked out from the subject's public key, so the key must be set before that extension is
  // added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1, valid from an hour ago for a day.
std::pair<KeyPtr, CertPtr> make_certificate() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  CertPtr cert(X509_new(), &X509_free);
  if (!key || !cert) throw std::runtime_error("key generation failed");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer equal to subject makes the certificate self-signed, so a client can use this one file
  // as its trust anchor.
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  // Clients that connect to an IP address match it against an IP entry here, not a DNS one.
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("certificate signing failed");
  return {std::move(key), std::move(cert)};
}

std::string write_pem(X509* cert) {
  char path[] = "/tmp/tollmark-test-ca-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  FILE* f = ::fdopen(fd, "w");
  // After fdopen succeeds the FILE owns the descriptor, so just one of fclose and close may run on
  // the error path.
  if (!f || !PEM_write_X509(f, cert)) {
    if (f) std::fclose(f);
    else ::close(fd);
    ::unlink(path);
    throw std::runtime_error("writing the certificate failed");
  }
  std::fclose(f);
  return path;
}

// Joins the chunks into one body, so both protocols can send an exact content-length.
std::string body_of(const Reply& r) {
  std::string out;
  for (const auto& c : r.chunks) out += c.data;
  return out;
}

}  // namespace

// State shared by the server thread and the test's thread. The thread holds a shared_ptr to it,
// and the coroutines run only on that thread.
struct TlsUpstream::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_server};
  // Listening on 127.0.0.1, on a port the system chooses.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;
  std::string alpn;  // the protocol selected, in ALPN wire form
  Reply reply;

  // Guards requests, negotiated and opened, which the server thread writes while tests read them.
  // The reply and alpn members need no lock because they are set before the thread starts and only
  // read afterwards.
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> negotiated;
  std::size_t opened = 0;

  void record(RecordedRequest rec) {
    std::lock_guard lk(mu);
    requests.push_back(std::move(rec));
  }

  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    unsigned char* selected = nullptr;
    // On no overlap the function still fills in a fallback, so its result must be checked. NOACK
    // lets the handshake go on without a protocol; serve() then sees an empty selection and speaks
    // HTTP/1.1.
    if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(self->alpn.data()),
                              static_cast<unsigned>(self->alpn.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true), ec);
      std::size_t id;
      {
        std::lock_guard lk(mu);
        // Numbers start at 1 and are given before the handshake, so a connection whose handshake
        // fails is counted too.
        id = ++opened;
      }
      // The stream moves into the coroutine's own frame, so it lives as long as that connection is
      // served and the loop can accept the next one meanwhile.
      asio::co_spawn(io, serve(ssl::stream<tcp::socket>(std::move(sock), tls), id), asio::detached);
    }
  }

  asio::awaitable<void> serve(ssl::stream<tcp::socket> stream, std::size_t id) {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
    std::string selected(reinterpret_cast<const char*>(proto), len);
    {
      std::lock_guard lk(mu);
      negotiated.push_back(selected);
    }
    if (selected == "h2") co_await serve_h2(stream, id);
    else co_await serve_h1(stream, id);
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  asio::awaitable<void> serve_h1(ssl::stream<tcp::socket>& stream, std::size_t id) {
    // Kept across requests because a read may take in bytes of the next request as well. The
    // parser is new for each round since it handles a single message.
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      auto [ec, n] = co_await beast::http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& msg = parser.get();
      RecordedRequest rec = recorded_request(msg, id);
      const bool keep_alive = msg.keep_alive();
      // Recorded before the reply is written, so a client that has its answer will find the
      // request in requests().
      record(std::move(rec));
      const std::string body = body_of(reply);
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                        std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(reply.status))) +
                        "\r\n";
      for (const auto& h : reply.headers) out += h.name + ": " + h.value + "\r\n";
      // The length is added here for each reply, and the client relies on it to find the end of
      // the body on a connection that stays open.
      out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (wec || !keep_alive) co_return;
    }
  }

  // One HTTP/2 connection through nghttp2's server session, fed from and flushed to the stream.
  struct H2 {
    Impl* impl = nullptr;
    std::size_t id = 0;
    // Requests still arriving, by stream id. An entry leaves when respond() takes it or the stream
    // closes.
    std::map<std::int32_t, RecordedRequest> incoming;
    std::map<std::int32_t, std::pair<std::string, std::size_t>> outgoing;  // body, bytes sent

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
      // Only the headers that open a request create an entry. Trailers on the same stream have
      // another category, so they do not wipe what was gathered; their fields are appended to the
      // headers.
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        static_cast<H2*>(ud)->incoming[frame->hd.stream_id] = {};
      return 0;
    }
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
      auto* self = static_cast<H2*>(ud);
      auto it = self->incoming.find(frame->hd.stream_id);
      if (it == self->incoming.end()) return 0;
      std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
      // Of the pseudo-headers only the method and path are kept; others, such as :scheme and
      // :authority, are dropped. HTTP/2 field names are lower case on the wire, so they need no
      // conversion to match the HTTP/1.1 records.
      if (n == ":method") it->second.method = v;
      else if (n == ":path") it->second.target = v;
      else if (!n.starts_with(":")) it->second.headers.push_back({std::move(n), std::move(v)});
      return 0;
    }
    static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* ud) {
      auto* self = static_cast<H2*>(ud);
      if (auto it = self->incoming.find(stream_id); it != self->incoming.end())
        it->second.body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
      auto* self = static_cast<H2*>(ud);
      // A request without a body ends on its HEADERS frame, one with a body usually on DATA, so
      // both types are checked.
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        self->respond(session, frame->hd.stream_id);
      return 0;
    }
    // Also covers streams reset halfway, whose request or unsent body would otherwise stay in the
    // maps until the connection ends.
    static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* ud) {
      auto* self = static_cast<H2*>(ud);
      self->incoming.erase(stream_id);
      self->outgoing.erase(stream_id);
      return 0;
    }
    static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* ud) {
      auto* self = static_cast<H2*>(ud);
      auto it = self->outgoing.find(stream_id);
      if (it == self->outgoing.end()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      auto& [body, sent] = it->second;
      // Hands out the next part of the body. With 20000 bytes and room for 16384 per call, the
      // first call copies 16384 and the second 3616, which reaches the end and sets EOF. An empty
      // body sets EOF on the first call with 0 bytes.
      const std::size_t n = std::min(length, body.size() - sent);
      std::copy_n(body.data() + sent, n, buf);
      sent += n;
      if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }

    void respond(nghttp2_session* session, std::int32_t stream_id) {
      auto it = incoming.find(stream_id);
      if (it == incoming.end()) return;
      RecordedRequest rec = std::move(it->second);
      // Taking the entry out means a stream is answered once; a second call for it returns above.
      incoming.erase(it);
      rec.connection = id;
      impl->record(std::move(rec));
      const Reply& r = impl->reply;
      std::string body = body_of(r);
      std::vector<std::pair<std::string, std::string>> fields = {{":status", std::to_string(r.status)}};
      for (const auto& h : r.headers) fields.emplace_back(h.name, h.value);
      fields.emplace_back("content-length", std::to_string(body.size()));
      std::vector<nghttp2_nv> nva;
      // The entries point into fields, which must not change until the submit call. Without the
      // no-copy flags nghttp2 makes its own copies, so both vectors may go when this method
      // returns.
      for (auto& [n, v] : fields)
        nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
      // The body is read by read_body after this method has returned, so it is kept in the map and
      // not in a local.
      outgoing[stream_id] = {std::move(body), 0};
      nghttp2_data_provider provider{};
      provider.read_callback = &H2::read_body;
      // This only queues the response. The bytes go out when serve_h2 next collects the session's
      // output.
      nghttp2_submit_response(session, stream_id, nva.data(), nva.size(), &provider);
    }
  };

  asio::awaitable<void> serve_h2(ssl::stream<tcp::socket>& stream, std::size_t id) {
    // Declared before the session's owner, so it is destroyed after the session that holds a
    // pointer to it.
    H2 h2;
    h2.impl = this;
    h2.id = id;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2::on_stream_close);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, cbs, &h2);
    // The session has its own copy of the callbacks, so the table can be freed at once.
    nghttp2_session_callbacks_del(cbs);
    // Owned by the coroutine frame, so a server stopped mid-connection frees it too.
    std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owner(session, &nghttp2_session_del);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // A server's first frame must be SETTINGS. It is queued here and sent in the first round of
    // the loop, before anything is read.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    char in[16384];
    // Each round sends what the session has queued, then reads once. Sending first matters:
    // replies and acknowledgements produced by the last read must go out before the coroutine
    // waits for a client that may itself be waiting for them.
    for (;;) {
      std::string out;
      const uint8_t* data = nullptr;
      // The returned pointer is good only until the next call, so each piece is copied into one
      // buffer and written together.
      for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;)
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      // Neither side has anything left to do, for instance after a GOAWAY with no open streams.
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(in), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // The callbacks of H2 run inside this call, so finished requests are recorded and their
      // replies queued by the time it returns.
      if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in), n) < 0) break;
    }
  }
};

TlsUpstream::TlsUpstream(Protocol protocol, Reply reply) : impl_(std::make_shared<Impl>()) {
  impl_->reply = std::move(reply);
  // ALPN wire form puts a length byte before each name: 2 + "h2" makes 3 bytes, 8 + "http/1.1"
  // makes 9. The sizes are given explicitly and must match the literals.
  impl_->alpn = protocol == Protocol::Http2 ? std::string("\x02h2", 3) : std::string("\x08http/1.1", 9);
  auto [key, cert] = make_certificate();
  SSL_CTX* ctx = impl_->tls.native_handle();
  // The context takes its own references, so key and cert can be released when the constructor
  // ends.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    throw std::runtime_error("TLS context set-up failed");
  // A plain pointer is enough here because the context is a member of the Impl it points to.
  SSL_CTX_set_alpn_select_cb(ctx, &Impl::select_alpn, impl_.get());
  ca_file_ = write_pem(cert.get());

  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TlsUpstream::~TlsUpstream() {
  // stop() makes run() return even with connections open, so the join does not wait for clients to
  // hang up.
  impl_->io.stop();
  impl_->thread.join();
  ::unlink(ca_file_.c_str());
}

std::string TlsUpstream::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> TlsUpstream::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

// Counts accepted TCP connections, so comparing it with the number of requests shows whether a
// client reused one.
std::size_t TlsUpstream::connections_opened() const {
  std::lock_guard lk(impl_->mu);
  return impl_->opened;
}

// One entry per completed handshake, in the order they finished; an empty string means no protocol
// was agreed.
std::vector<std::string> TlsUpstream::negotiated() const {
  std::lock_guard lk(impl_->mu);
  return impl_->negotiated;
}

}  // namespace tollmark::test
