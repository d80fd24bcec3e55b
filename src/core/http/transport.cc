#include "core/http/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>
#include <utility>

#include "core/config/config_store.h"
#include "core/config/credentials.h"
#include "core/http/signer.h"
#include "core/http/url.h"
#include "core/logs/loggers.h"
#include "platform/inheritance.h"
#include "platform/tls.h"

namespace agent::core::http {
namespace {

// Response headers beyond this total are refused, like an oversized body.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the operation name used in transport error texts.
std::string OperationName(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

struct Transfer {
  CURL* handle = nullptr;
  std::string host;  // of the URL, for the peer check
  bool tls = false;  // an https URL
  std::string peer_refused;  // why the peer check refused the connection
  std::size_t max_body = 0;
  const BodySink* sink = nullptr;  // null: the body is kept in the response
  std::size_t body_bytes = 0;
  bool body_too_large = false;
  bool sink_refused = false;
  bool headers_too_large = false;
  std::size_t header_bytes = 0;
  Response response;
};

// Runs once the connection (and its TLS handshake) is up, before the request is sent: the
// platform's check of the peer's certificate, where the TLS library is not trusted with it.
int OnConnected(void* user, char* /*peer_ip*/, char* /*local_ip*/, int /*peer_port*/, int /*local_port*/) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->tls) return CURL_PREREQFUNC_OK;
  curl_tlssessioninfo* info = nullptr;
  void* session = nullptr;
  if (curl_easy_getinfo(t->handle, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr) session = info->internals;
  if (auto verified = agent::platform::VerifyTlsPeer(session, t->host); !verified) {
    t->peer_refused = verified.error().message;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// The host of a URL as the certificate names it: no port, no brackets around an IPv6 address.
std::string HostOf(const std::string& url) {
  std::string host;
  if (CURLU* u = curl_url()) {
    char* part = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
    curl_url_cleanup(u);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->max_body - std::min(t->max_body, t->body_bytes)) {
    t->body_too_large = true;
    return 0;  // aborts the transfer
  }
  t->body_bytes += n;
  if (t->sink == nullptr) {
    t->response.body.append(data, n);
  } else if (!(*t->sink)(std::string_view(data, n))) {
    t->sink_refused = true;
    return 0;
  }
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim answer): only the final answer's headers count.
    t->response.headers = Headers();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.Add(line.substr(0, colon), std::string(value));
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// A libcurl handle with the settings that every client shares (time-outs, no reuse, no proxy,
// protocols, verification, callbacks, trusted roots) applied once, when it is made. An exchange
// sets the options of its own request and clears, when it ends, every option that points into
// it; the shared settings stay. A handle never holds a connection between exchanges: each one
// is opened fresh and closed when its exchange ends.
struct Transport::Handle {
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  CURL* curl = nullptr;
  std::string roots;  // the bundle the handle trusts; empty: the system's roots
  char error[CURL_ERROR_SIZE] = {};
};

void Transport::HandleReturner::operator()(Handle* handle) const { transport->KeepHandle(handle); }

// A client owns its handle for one exchange and gives it back to the transport afterwards.
struct Transport::Client {
  HandlePtr handle;
  int local_port = 0;
};

PortRange ClientPortRange(std::int64_t client_port, std::int64_t port_num) {
  if (client_port < 1024 || client_port > 65535) return {};
  if (port_num < 1) port_num = 200;
  // client_port is at most 65535 here, so the subtraction cannot overflow where a sum could.
  if (port_num > 65536 - client_port) port_num = 65536 - client_port;
  return {static_cast<int>(client_port), static_cast<int>(client_port + port_num - 1)};
}

Transport::Transport(config::ConfigStore& store, config::CredentialState& credentials, runtime::Clock& clock,
                     runtime::HttpTimings timings, TransportOptions options)
    : store_(store), credentials_(credentials), clock_(clock), timings_(timings), options_(std::move(options)) {
  GlobalInitOnce();
}

Transport::~Transport() {
  for (Handle* handle : kept_handles_) delete handle;
}

namespace {

// A task or plugin started while an exchange is open does not inherit its socket.
int KeepSocketFromChildren(void*, curl_socket_t socket, curlsocktype) {
  (void)platform::KeepFromChildren(static_cast<std::intptr_t>(socket));
  return CURL_SOCKOPT_OK;
}

}  // namespace

Transport::HandlePtr Transport::TakeHandle(const std::string& roots) {
  {
    std::lock_guard lock(handles_mutex_);
    // A handle set up for other roots (conf.json named another bundle since) is not used again.
    while (!kept_handles_.empty()) {
      std::unique_ptr<Handle> handle(kept_handles_.back());
      kept_handles_.pop_back();
      if (handle->roots == roots) return HandlePtr(handle.release(), HandleReturner{this});
    }
  }
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  handle->roots = roots;
  if (CURL* h = handle->curl) {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle->error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &KeepSocketFromChildren);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, timings_.connect_timeout.count())));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, timings_.total_timeout.count())));
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // Always direct: an empty proxy and "*" in the no-proxy list override the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    // A CA file of the caller's is checked by libcurl itself against that file alone; otherwise
    // the platform checks the peer once the connection is up.
    if (options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnConnected);
    // A named bundle is the only trust: libcurl's compiled-in folder of roots would otherwise
    // be searched beside it.
    if (!roots.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else if (!options_.ca_path.empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, options_.ca_path.c_str());
    }
  }
  return HandlePtr(handle.release(), HandleReturner{this});
}

void Transport::KeepHandle(Handle* handle) {
  if (handle == nullptr) return;
  std::unique_ptr<Handle> owned(handle);
  if (owned->curl == nullptr) return;
  std::lock_guard lock(handles_mutex_);
  if (kept_handles_.size() < kKeptHandles) kept_handles_.push_back(owned.release());
}

int Transport::GetClientPort() {
  // The configuration is replaced as a whole at every successful load, so the current record's
  // ClientPort and PortNum are the values copied at the last load, and the range correction is
  // recomputed from them on every call with the same result. Before the first load (the
  // metadata fetches of that load included) there is no record, and asking for one would start
  // a load: then the operating system chooses the port. The port settings do not depend on the
  // credentials, so the record as loaded serves without a copy of its own.
  const auto config = store_.Current();
  if (config == nullptr) return 0;
  const PortRange range = ClientPortRange(config->ClientPort, config->PortNum);
  if (range.first == 0) return 0;
  std::mt19937_64 generator(std::random_device{}());
  std::uniform_int_distribution<int> draw(range.first, range.last);
  return draw(generator);
}

std::unique_ptr<Transport::Client> Transport::GetHttpClient() {
  // Roots named in conf.json win; before it is first read only the options can name any.
  std::string roots = store_.CaBundleFile();
  if (roots.empty()) roots = options_.ca_file;
  std::lock_guard lock(clientMutex);
  const int port = GetClientPort();
  auto client = std::make_unique<Client>(Client{.handle = TakeHandle(roots), .local_port = port});
  if (CURL* h = client->handle->curl) curl_easy_setopt(h, CURLOPT_LOCALPORT, static_cast<long>(port));
  logs::Vyn().debug("New client had create, CLIENT_POINT: {} , GetClientPort: {}", CLIENT_POINT, port);
  CLIENT_POINT = port;
  return client;
}

std::expected<Response, std::string> Transport::Perform(Client& client, const Request& req, std::size_t max_body,
                                                       const BodySink* sink) {
  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  auto fail = [&](std::string_view detail) {
    return std::unexpected(fmt::format("{} \"{}\": {}", OperationName(method), req.url, detail));
  };
  Handle& handle = *client.handle;
  CURL* h = handle.curl;
  if (h == nullptr) return fail("cannot create a transfer handle");

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next != nullptr) {
      (void)header_list.release();
      header_list.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, values] : req.headers) {
    for (const auto& value : values) {
      // "Name;" is how an empty value is sent; "Name:" would remove the header.
      if (value.find_first_of("\r\n") != std::string::npos) return fail("invalid header value");
      if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
    }
  }
  // Only the headers the request carries: no default Accept, no Expect handshake.
  if (!req.headers.Has("Accept") && !append("Accept:")) return fail("out of memory");
  if (!append("Expect:")) return fail("out of memory");

  Transfer transfer;
  transfer.handle = h;
  transfer.max_body = max_body;
  transfer.sink = sink;
  if (options_.ca_file.empty()) {
    transfer.tls = req.url.size() >= 8 && std::equal(req.url.begin(), req.url.begin() + 8, "https://",
                                                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    // Only a TLS peer is checked against the host; plain HTTP skips parsing the URL again.
    if (transfer.tls) transfer.host = HostOf(req.url);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  }
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));

  // Every option that chooses the method is set on every exchange: the handle's previous
  // exchange may have used another one.
  const bool sends_body = req.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
  const char* custom = nullptr;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // curl reads the body during the perform below, so it must be the request's own text: a
    // temporary here would be gone by then.
    static const std::string kNoBody;
    const std::string& body = req.body ? *req.body : kNoBody;
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);  // before the body: it would make the method GET
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") custom = method.c_str();
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") custom = method.c_str();
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom);

  handle.error[0] = '\0';
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this exchange stays behind in the handle: these point into it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);

  if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("response body exceeds {} bytes", max_body));
  }
  if (transfer.sink_refused) return fail("the receiver of the body stopped the transfer");
  if (!transfer.peer_refused.empty()) return fail(transfer.peer_refused);
  if (transfer.headers_too_large) return fail(fmt::format("response headers exceed {} bytes", kMaxHeaderBytes));
  if (code != CURLE_OK) {
    return fail(handle.error[0] != '\0' ? std::string(handle.error) : std::string(curl_easy_strerror(code)));
  }
  transfer.response.status = status;
  return std::move(transfer.response);
}

std::expected<std::string, std::string> Transport::HTTPGet(const std::string& url, std::size_t max_body) {
  std::string body;
  auto done = HTTPGetTo(url, max_body, [&body](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return body;
}

std::expected<void, std::string> Transport::HTTPGetTo(const std::string& url, std::size_t max_body,
                                                      const BodySink& sink) {
  auto client = GetHttpClient();
  if (auto parsed = ParseUrl(url); !parsed) {
    logs::Vyn().error("Create request Error:{}", parsed.error());
    return std::unexpected(parsed.error());
  }
  Request req{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
  auto response = Perform(*client, req, max_body == 0 ? options_.max_body : max_body, &sink);
  if (!response) return std::unexpected(response.error());
  return {};
}

std::expected<void, std::string> Transport::generateAuthHeader(Request& req, std::string_view service) {
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_.WallNow());
  req.headers.Set("Content-Type", "application/json; charset=UTF-8");
  req.headers.Set(kDateHeader, FormatDateTime(now));
  // One snapshot for the project and the signer, so the access key, secret key and token come
  // from the same credential source even while the choice is switching.
  const auto config = store_.GetConfig();
  req.headers.Set("X-Project-Id", config->ProjectId);
  Signer signer = NewSigner(service, *config);
  auto authorization = signer.GetAuthorization(&req);
  if (!authorization) logs::Vyn().error("Get authorization header error, error is {}", authorization.error());
  req.headers.Set("Authorization", authorization.value_or(std::string()));
  if (!signer.AKSKToken.empty()) req.headers.Set("X-Security-Token", signer.AKSKToken);
  if (!authorization) return std::unexpected(authorization.error());
  return {};
}

std::expected<Response, std::string> Transport::HTTPSend(Request req, std::string_view service) {
  auto client = GetHttpClient();
  (void)generateAuthHeader(req, service);
  auto response = Perform(*client, req, options_.max_body);
  credentials_.RecordSendOutcome(response.has_value() && (response->status == 401 || response->status == 403));
  return response;
}

}  // namespace agent::core::http
