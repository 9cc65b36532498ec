#pragma once

#include <HttpTools/platform/Export.h>
#include <HttpTools/url/IpAddress.h>

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace qz {

// A URL as the library uses it: scheme, credentials, host, port, decoded path segments and
// decoded query items. Secrets (user, password, authDbName, host) are wiped whenever cleared.
//
//   qz::Url url;
//   std::string error;
//   if (url.fromEncodedUtf8String("https://u:p@example.org:8443/db/doc?rev=1", &error, false))
//     std::cout << url.toDisplayableUrl(); // https://u:*******@example.org:8443/db/doc?rev=1
class HTTPTOOLS_API Url {
public:
  using QueryParameters = std::list<std::pair<std::string, std::string>>;

  // A fixed underlying type: any other value is valid and acts as ClearAll.
  enum ClearStrategy : int { ClearAll = 0, ClearToLocalHttp = 1, ClearToLocalHttps = 2 };

  explicit Url(ClearStrategy strategy = ClearAll);
  // Parses `text` without normalising; a text that does not parse leaves an empty URL (logged).
  explicit Url(const std::string& text);
  Url(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(const Url& other);
  Url& operator=(Url&& other) noexcept;
  virtual ~Url();

  // Replaces the whole content with the parse of `text`. On failure the URL is empty and the
  // reason goes to *errorMessage, or to the log (category "url") when errorMessage is null.
  // `normalize` lower-cases scheme and host.
  bool fromEncodedUtf8String(const std::string& text, std::string* errorMessage, bool normalize);
  void clearUrl(ClearStrategy strategy);

  // Credentials for the HTTP authentication headers (authDbName left empty).
  void setCredentialsOnHttpHeaders(const std::string& user, const std::string& password);
  // Credentials sent as the query items user, password and authdbname.
  void setCredentialsOnQueryParameter(const std::string& user, const std::string& password,
                                      const std::string& authDbName);
  void clearCredentials();

  // Encoded query without a leading '?'; hideSecrets masks secret-looking values and credentials.
  std::string getQueryParameters(bool hideSecrets) const;

  bool isValid() const { return !host.empty() && !scheme.empty(); }

  // Compares host, credentials, path, port and scheme; query, authDbName and ipAddress are ignored.
  bool operator==(const Url& other) const;
  bool operator!=(const Url& other) const { return !(*this == other); }

  // Rendering.
  std::string toEncodedUrl() const;
  // As toEncodedUrl, with the password and secret-looking query values masked: for logs.
  std::string toDisplayableUrl() const;

  // Path helpers. A path text is split at '/', empty pieces skipped.
  std::string getEncodedPath() const;
  void setEncodedPath(const std::string& text);
  void setNonEncodedPath(const std::string& text);

  // Copies of this URL with segments appended (each as one segment: a '/' in it is encoded) and
  // the query replaced by `params`.
  Url toUrl(const QueryParameters& params) const;
  Url toUrl(const std::vector<std::string>& subPaths, const QueryParameters& params) const;
  Url toUrl(const std::string& p1, const QueryParameters& params) const;
  Url toUrl(const std::string& p1, const std::string& p2, const QueryParameters& params) const;
  Url toUrl(const std::string& p1, const std::string& p2, const std::string& p3, const QueryParameters& params) const;
  Url toUrl(const std::string& p1, const std::string& p2, const std::string& p3, const std::string& p4,
            const QueryParameters& params) const;

  // Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (a blank becomes %20).
  static std::string UrlEncodeFromUtf8String(const std::string& text);
  // Decodes %XX escapes; '+' stays '+', an invalid escape is kept as written.
  static std::string UrlDecodeToUtf8String(const std::string& text);
  // key=value items joined by '&', keys and values encoded.
  static std::string ToQueryEncoding(const QueryParameters& params);
  // key=value items joined by '&', nothing encoded: the caller supplies form-ready text.
  static std::string ToPostEncoding(const QueryParameters& params);
  // Segments encoded and joined by '/', no leading or trailing '/'.
  static std::string ToEncodedPath(const std::vector<std::string>& segments);
  static void FromEncodedPath(const std::string& text, std::vector<std::string>& segments);

  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string authDbName;
  IpAddress ipAddress;
  QueryParameters queryParameters;
  std::vector<std::string> pathSegments;
  uint16_t port = 0;
};

} // namespace qz
