// The JWK key store against key sets served by the in-process test server, with keys and tokens
// made by python3-cryptography / python3-jwt.
#include <HttpTools/jwt/KeyStore.h>
#include <HttpTools/jwt/KeyStore_p.h>

#include <HttpTools/http/HttpConnectionPool.h>

#include "JwtTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestHttpServer.h"

#include <atomic>
#include <mutex>

using namespace jwttest;

namespace {

std::atomic<int64_t> gNowMs{1'000'000'000};

class KeyStoreTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    sServer = new qztest::TestHttpServer;
    sServer->route("GET", "/jwks", [](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(sMutex);
      res.status = sStatus;
      res.set_content(sBody, "application/json");
    });
    ASSERT_TRUE(sServer->start()) << sServer->lastError();
    qz::impl::SetTimeBaseMsHook([] { return gNowMs.load(); });
  }
  static void TearDownTestSuite() {
    qz::impl::SetTimeBaseMsHook(nullptr);
    delete sServer;
  }
  void SetUp() override { sServer->resetCounters(); }

  static void serve(int status, const std::string& body) {
    std::lock_guard lock(sMutex);
    sStatus = status;
    sBody = body;
  }
  static void serveKeys(const qzVariantListImpl& keys) {
    std::string text;
    ASSERT_TRUE(json::Json2Variant::Convert(qzVariantMapImpl{{"keys", qzVariant(keys)}}, text, false));
    serve(200, text);
  }
  // One of the peer's public JWKs, under another kid, with members changed or removed.
  static qzVariant jwk(const std::string& which, const std::string& kid, const qzVariantMapImpl& changes = {},
                       const std::vector<std::string>& drop = {}) {
    qzVariantMapImpl m = peer("jwk", which).toMap();
    m["kid"] = qzVariant(kid);
    m["use"] = qzVariant("sig");
    for (const auto& [k, v] : changes)
      m[k] = v;
    for (const auto& k : drop)
      m.erase(k);
    return qzVariant(m);
  }
  static size_t downloads() { return sServer->requestCount(); } // the key set is all it serves
  std::string lookup(const std::string& kid, Alg alg) {
    std::string error;
    return store.getKeyFromId(kid, alg, &error) ? "key" : error;
  }

  // The answer to a lookup and the downloads after it: "key #1", "No such key {k} #2".
  std::string ask(const std::string& kid, Alg alg) { return counted(lookup(kid, alg)); }
  static std::string counted(const std::string& answer) { return answer + " #" + std::to_string(downloads()); }

  http::HttpConnectionPool pool;
  KeyStore store{pool, Url(sServer->url("/jwks")), true, http::PP_NoProxy, Url()};
  static inline qztest::TestHttpServer* sServer = nullptr;
  static inline std::mutex sMutex;
  static inline int sStatus = 200;
  static inline std::string sBody;
};

// One download serves every algorithm of a key's family ("alg":"RS256" on a key does not restrict
// it); an unknown kid costs one whole download per lookup, until a cooldown limits them.
TEST_F(KeyStoreTest, KeysServeTheirFamilyFromOneDownloadAndUnknownKidsRefetchAfterTheCooldown) {
  serveKeys({jwk("rsa", "rsa", {{"alg", qzVariant("RS256")}}), jwk("p256", "p256"),
             jwk("p384", "p384", {{"alg", qzVariant("es384")}})});
  EXPECT_EQ(downloads(), 0u); // nothing before the first lookup
  EXPECT_EQ(verdicts(Verifier(AlgAsymmetricMask, &store), {"RS256", "RS384", "RS512", "ES256", "ES384"}), "+++++");
  EXPECT_EQ(ask("p256", ES256), "key #1");
  // A usable key asked for another family.
  EXPECT_EQ(lookup("p256", RS256), "Key {p256} ( is not meant for the algorithm RS256");
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(ask("k1", RS256), "No such key {k1} #" + std::to_string(1 + i));
  EXPECT_EQ(store.getKeyFromId("k1", RS256, nullptr), nullptr); // a null error pointer is allowed
  store.setUnknownKidCooldownSec(30);
  EXPECT_EQ(ask("k1", RS256), "No such key {k1} #5");
  for (const char* kid : {"a", "b", "c"})
    EXPECT_EQ(ask(kid, RS256), "No such key {" + std::string(kid) + "} #5");
  gNowMs += 30 * 1000;
  serveKeys({jwk("rsa", "rsa"), jwk("p256", "new")});
  EXPECT_EQ(ask("new", ES256), "key #6"); // cooldown over: one more download
  EXPECT_EQ(ask("rsa", RS256), "key #6");
}

TEST_F(KeyStoreTest, RefusedEntriesAnswerWithTheirReasonWithoutNewDownloads) {
  const std::pair<qzVariant, std::string> cases[] = {
      // an entry and the start of why it is refused
      {qzVariantMapImpl{{"kid", "oct"}, {"kty", "oct"}, {"use", "sig"}, {"k", "c2VjcmV0"}}, "key is symmetric"},
      {jwk("rsa", "enc", {{"use", "enc"}}), "key is not meant for signature validation"},
      {jwk("rsa", "opsarray", {{"key_ops", qzVariantListImpl{"verify"}}}, {"use"}), "no field \"use\" or \"key_ops\""},
      {jwk("rsa", "opssign", {{"key_ops", "sign"}}, {"use"}), "key is not meant for signature validation"},
      {jwk("rsa", "sigsign", {{"key_ops", "sign"}}), "key is not meant for signature validation"},
      {jwk("p256", "p521", {{"crv", "P-521"}}), "unrecognised ECDSA curve specified in \"crv\""},
      {jwk("p256", "noy", {}, {"y"}), "ECDSA crv, x, or y parameters are invalid"},
      {jwk("rsa", "noe", {}, {"e"}), "RSA n or e parameters are invalid"},
      {jwk("rsa", "rsaes", {{"alg", "ES256"}}), "mismatch between \"alg\" and \"kty\""},
      {jwk("rsa", "badalg", {{"alg", "PS256"}}), " 'PS256' unsupported value for 'alg' field"},
      {jwk("rsa", "kty", {{"kty", "OKP"}}), "invalid field \"kty\""},
      {jwk("rsa1024", "rsa1024"), "RSA key error : key of 1024 bits, at least 2048 required"},
      {jwk("p256", "offcurve", {{"y", peer("jwk", "p256").toMap().at("x")}}), "ECDSA key error : "},
  };
  // Entries that are skipped altogether, and good keys after them: the walk goes on.
  qzVariantListImpl keys{qzVariant("not a map"), jwk("rsa", "x", {}, {"kid"}), jwk("rsa", "good")};
  for (const auto& [entry, why] : cases)
    keys.insert(keys.begin(), entry);
  serveKeys(keys);

  qztest::LogCapture cap;
  EXPECT_EQ(lookup("good", RS256), "key");
  EXPECT_TRUE(cap.has("Ignoring malformed json list element")) << cap.dump();
  EXPECT_TRUE(cap.has("Missing kid in json list element")) << cap.dump();
  for (const auto& [entry, why] : cases) {
    const std::string kid = entry.toMap().at("kid").toString(), answer = lookup(kid, RS256);
    EXPECT_TRUE(answer.starts_with("Key {" + kid + "} is invalid : Rejected (" + why)) << answer;
  }
  EXPECT_EQ(downloads(), 1u);
}

// Entries live twelve hours exactly; clearExpired() drops only the older ones.
TEST_F(KeyStoreTest, EntriesLiveTwelveHoursAndClearExpiredDropsOnlyOldOnes) {
  serveKeys({jwk("rsa", "r1")});
  EXPECT_EQ(ask("r1", RS256), "key #1");
  gNowMs += 43200 * 1000;
  EXPECT_EQ(ask("r1", RS256), "key #1"); // exactly 12 h: still there
  gNowMs += 1000;
  serveKeys({jwk("rsa", "old")}); // r1 is gone from the set meanwhile
  EXPECT_EQ(ask("r1", RS256), "No such key {r1} #2");
  EXPECT_EQ(ask("old", RS256), "key #2");
  gNowMs += 40000 * 1000;
  serveKeys({jwk("p256", "young")});
  EXPECT_EQ(ask("young", ES256), "key #3");
  gNowMs += 4000 * 1000; // "old" is now 44 000 s old, "young" 4 000 s
  store.clearExpired();
  EXPECT_EQ(ask("young", ES256), "key #3");
  EXPECT_EQ(ask("old", RS256), "No such key {old} #4"); // gone: asked the server again
  // A refused entry and a key replace each other under the same kid, with a new age.
  serveKeys({jwk("p256", "young", {{"use", qzVariant("enc")}})});
  EXPECT_EQ(lookup("other", ES256), "No such key {other}");
  EXPECT_EQ(lookup("young", ES256), "Key {young} is invalid : Rejected (key is not meant for signature validation)");
}

// The age order follows the latest (re)insertion: a key fetched again is the youngest, so the
// pass that drops expired entries reaches the older one behind it.
TEST_F(KeyStoreTest, ARefetchedKeyBecomesTheYoungest) {
  KeyStore::KeyStorePrivate d(pool, Url(sServer->url("/jwks")), true, http::PP_NoProxy, Url());
  for (const char* kid : {"a", "b", "a"}) { // a thousand seconds apart
    serveKeys({jwk("rsa", kid)});
    ASSERT_TRUE(d.getKeyFromId(kid, true));
    gNowMs += 1000 * 1000;
  }
  ASSERT_EQ(d.cacheSize(), 2u);
  gNowMs += (43200 - 2000 + 1) * 1000; // "b" just past twelve hours, "a" not
  d.clearExpired();
  EXPECT_EQ(d.cacheSize(), 1u);
  EXPECT_TRUE(d.getKeyFromIdNoUpdate("a"));
}

TEST_F(KeyStoreTest, FailedDownloadsLogTheDisplayableUrlAndKeepTheCache) {
  serveKeys({jwk("rsa", "r1")});
  EXPECT_EQ(lookup("r1", RS256), "key");
  qztest::LogCapture cap;
  for (const auto& [status, body] :
       {std::pair(404, "{}"), {500, "oops"}, {200, "{not json"}, {200, R"({"nokeys":[]})"}}) {
    serve(status, body);
    EXPECT_EQ(lookup("missing", RS256), "No such key {missing}") << body;
    EXPECT_EQ(lookup("r1", RS256), "key") << body; // still cached
  }
  EXPECT_EQ(cap.size(), 4u) << cap.dump(); // one line each
  EXPECT_TRUE(cap.hasPrefix("Failed to query key from url " + sServer->url("/jwks") + ": ")) << cap.dump();
  EXPECT_TRUE(cap.has("Missing json field \"keys\" in JWK key set")) << cap.dump();
  // Nothing listens on port 1; credentials in the URL are masked in the log line.
  Url url("http://user:secret@127.0.0.1:1/jwks");
  KeyStore refused(pool, url, false, http::PP_NoProxy, Url());
  EXPECT_EQ(refused.getKeyFromId("k", RS256, nullptr), nullptr);
  EXPECT_TRUE(cap.hasPrefix("Failed to query key from url " + url.toDisplayableUrl() + ": ")) << cap.dump();
  EXPECT_EQ(cap.dump().find("secret"), std::string::npos) << cap.dump();
}

} // namespace
