#pragma once

#include <HttpTools/platform/Export.h>
#include <HttpTools/url/IpAddress.h>

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace qz {

/// A URL as the library uses it: scheme, credentials, host, port, decoded path segments and
/// decoded query items. Secrets (user, password, authDbName, host) are wiped whenever cleared.
///
/// @code
/// qz::Url url;
/// std::string error;
/// if (url.fromEncodedUtf8String("https://u:p@example.org:8443/db/doc?rev=1", &error, false))
///   std::cout << url.toDisplayableUrl(); // https://u:*******@example.org:8443/db/doc?rev=1
/// @endcode
class HTTPTOOLS_API Url {
public:
  /// Query items in order, decoded; a key may repeat.
  using QueryParameters = std::list<std::pair<std::string, std::string>>;

  /// A fixed underlying type: any other value is valid and acts as ClearAll.
  enum ClearStrategy : int { ClearAll = 0, ClearToLocalHttp = 1, ClearToLocalHttps = 2 };

  /// An empty URL, or http://127.0.0.1:80 / https://127.0.0.1:443 for the local strategies.
  explicit Url(ClearStrategy strategy = ClearAll);
  /// Parses `text` without normalising; a text that does not parse leaves an empty URL (logged).
  explicit Url(const std::string& text);
  /// Copies and moves take every field; a moved-from URL is left empty.
  ///@{
  Url(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(const Url& other);
  Url& operator=(Url&& other) noexcept;
  ///@}
  /// Wipes the secrets.
  virtual ~Url();

  /// Replaces the whole content with the parse of `text`. On failure the URL is empty and the
  /// reason goes to *errorMessage, or to the log (category "url") when errorMessage is null.
  /// `normalize` lower-cases scheme and host.
  bool fromEncodedUtf8String(const std::string& text, std::string* errorMessage, bool normalize);
  /// Wipes every field, then sets scheme, host and port as the constructor does for `strategy`.
  void clearUrl(ClearStrategy strategy);

  /// Credentials for the HTTP authentication headers (authDbName left empty).
  void setCredentialsOnHttpHeaders(const std::string& user, const std::string& password);
  /// Credentials sent as the query items user, password and authdbname.
  void setCredentialsOnQueryParameter(const std::string& user, const std::string& password,
                                      const std::string& authDbName);
  /// Wipes user, password and authDbName.
  void clearCredentials();

  /// Encoded query without a leading '?'; hideSecrets masks secret-looking values and credentials.
  std::string getQueryParameters(bool hideSecrets) const;

  /// True when scheme and host are set.
  bool isValid() const { return !host.empty() && !scheme.empty(); }

  /// Compares host, credentials, path, port and scheme; query, authDbName and ipAddress are ignored.
  bool operator==(const Url& other) const;
  /// The negation of operator==.
  bool operator!=(const Url& other) const { return !(*this == other); }

  /// The whole URL, percent-encoded: what a request is sent to.
  std::string toEncodedUrl() const;
  /// As toEncodedUrl, with the password and secret-looking query values masked: for logs.
  std::string toDisplayableUrl() const;

  /// The segments encoded and joined by '/', without a leading '/' (as ToEncodedPath).
  std::string getEncodedPath() const;
  /// Replaces the segments with those of `text`, each percent-decoded.
  void setEncodedPath(const std::string& text);
  /// Replaces the segments with those of `text`, taken as they are.
  void setNonEncodedPath(const std::string& text);

  /// Copies of this URL with segments appended (each as one segment: a '/' in it is encoded) and
  /// the query replaced by `params`.
  ///@{
  Url toUrl(const QueryParameters& params) const;
  Url toUrl(const std::vector<std::string>& subPaths, const QueryParameters& params) const;
  Url toUrl(const std::string& p1, const QueryParameters& params) const;
  Url toUrl(const std::string& p1, const std::string& p2, const QueryParameters& params) const;
  Url toUrl(const std::string& p1, const std::string& p2, const std::string& p3, const QueryParameters& params) const;
  Url toUrl(const std::string& p1, const std::string& p2, const std::string& p3, const std::string& p4,
            const QueryParameters& params) const;
  ///@}

  /// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (a blank becomes %20).
  static std::string UrlEncodeFromUtf8String(const std::string& text);
  /// Decodes %XX escapes; '+' stays '+', an invalid escape is kept as written.
  static std::string UrlDecodeToUtf8String(const std::string& text);
  /// key=value items joined by '&', keys and values encoded.
  static std::string ToQueryEncoding(const QueryParameters& params);
  /// key=value items joined by '&', nothing encoded: the caller supplies form-ready text.
  static std::string ToPostEncoding(const QueryParameters& params);
  /// Segments encoded and joined by '/', no leading or trailing '/'.
  static std::string ToEncodedPath(const std::vector<std::string>& segments);
  /// Splits `text` at '/' (empty pieces skipped) and decodes each piece into `segments`, replacing them.
  static void FromEncodedPath(const std::string& text, std::vector<std::string>& segments);

  std::string scheme;                    ///< "http", "https", ...
  std::string user;                      ///< decoded; a secret
  std::string password;                  ///< decoded; a secret
  std::string host;                      ///< a name or an address, IPv6 without brackets
  std::string authDbName;                ///< the authdbname query item, when credentials go in the query
  IpAddress ipAddress;                   ///< the host's address when the host is numeric, otherwise empty
  QueryParameters queryParameters;       ///< decoded items, in order
  std::vector<std::string> pathSegments; ///< decoded segments, in order
  uint16_t port = 0;                     ///< 0: none given (the scheme's default applies)
};

} // namespace qz
