// The JWK key store against key sets served by the in-process test server, with keys and tokens
// made by python3-cryptography / python3-jwt.
#include <HttpTools/jwt/KeyStore.h>
#include <HttpTools/jwt/KeyStore_p.h>

#include <HttpTools/frame/HttpToolsLib.h>
#include <HttpTools/http/HttpConnectionPool.h>
#include <HttpTools/jwt/Verifier.h>

#include "JwtTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestHttpServer.h"

#include <atomic>
#include <mutex>

using namespace jwttest;

namespace {

std::atomic<int64_t> gNowMs{1'000'000'000};
int64_t fakeNow() { return gNowMs.load(); }

class KeyStoreTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    qz::initializeHttpTools(true, http::HNRP_Whatever, http::PP_NoProxy);
    sServer = new qztest::TestHttpServer;
    sServer->route("GET", "/jwks", [](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(sMutex);
      res.status = sStatus;
      res.set_content(sBody, "application/json");
    });
    ASSERT_TRUE(sServer->start()) << sServer->lastError();
  }
  static void TearDownTestSuite() {
    delete sServer;
    qz::terminateHttpTools();
  }
  void SetUp() override {
    qz::impl::SetTimeBaseMsHook(fakeNow);
    sServer->resetCounters();
    serve(200, R"({"keys":[]})");
  }
  void TearDown() override { qz::impl::SetTimeBaseMsHook(nullptr); }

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
  static std::string token(const std::string& alg) { return peer("tokens", alg).toString(); }
  static size_t downloads() { return sServer->requestCount(); } // the key set is all it serves
  static std::string lookup(KeyStore& store, const std::string& kid, Alg alg) {
    std::string error;
    return store.getKeyFromId(kid, alg, &error) ? "key" : error;
  }

  // The answer to a lookup and the downloads so far: "key #1", "No such key {k} #2".
  static std::string ask(KeyStore& store, const std::string& kid, Alg alg) {
    const std::string answer = lookup(store, kid, alg);
    return answer + " #" + std::to_string(downloads());
  }

  std::unique_ptr<KeyStore> makeStore() {
    return std::make_unique<KeyStore>(pool, Url(sServer->url("/jwks")), true, http::PP_NoProxy, Url());
  }

  http::HttpConnectionPool pool;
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
  auto store = makeStore();
  EXPECT_EQ(downloads(), 0u); // nothing before the first lookup
  Verifier verifier;
  verifier.setClientInfo("", store.get(), AlgAsymmetricMask);
  for (const char* alg : {"RS256", "RS384", "RS512", "ES256", "ES384"}) {
    qzVariantMapImpl claims;
    Verifier::RejectCause cause = Verifier::RC_None;
    EXPECT_TRUE(verifier.validateJwt(token(alg), claims, &cause)) << alg << " cause " << cause;
    EXPECT_EQ(claims["alg_used"].toString(), alg);
  }
  EXPECT_EQ(ask(*store, "p256", ES256), "key #1");
  // A usable key asked for another family.
  EXPECT_EQ(lookup(*store, "rsa", HS256), "Key {rsa} ( is not meant for the algorithm HS256");
  EXPECT_EQ(lookup(*store, "p256", RS256), "Key {p256} ( is not meant for the algorithm RS256");
  EXPECT_EQ(lookup(*store, "rsa", ES256), "Key {rsa} ( is not meant for the algorithm ES256");
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(ask(*store, "k1", RS256), "No such key {k1} #" + std::to_string(1 + i));
  EXPECT_EQ(store->getKeyFromId("k1", RS256, nullptr), nullptr); // a null error pointer is allowed
  store->setUnknownKidCooldownSec(30);
  EXPECT_EQ(ask(*store, "k1", RS256), "No such key {k1} #5");
  for (const char* kid : {"a", "b", "c"})
    EXPECT_EQ(ask(*store, kid, RS256), "No such key {" + std::string(kid) + "} #5");
  gNowMs += 30 * 1000;
  serveKeys({jwk("rsa", "rsa"), jwk("p256", "new")});
  EXPECT_EQ(ask(*store, "new", ES256), "key #6"); // cooldown over: one more download
  EXPECT_EQ(ask(*store, "rsa", RS256), "key #6");
}

TEST_F(KeyStoreTest, RefusedEntriesAnswerWithTheirReasonWithoutNewDownloads) {
  const std::pair<qzVariant, std::string> cases[] = {
      // an entry, why it is refused (": " ends a reason the key's own error completes)
      {qzVariantMapImpl{{"kid", "oct"}, {"kty", "oct"}, {"use", "sig"}, {"k", "c2VjcmV0"}}, "key is symmetric"},
      {jwk("rsa", "enc", {{"use", "enc"}}), "key is not meant for signature validation"},
      {jwk("rsa", "opsarray", {{"key_ops", qzVariantListImpl{"verify"}}}, {"use"}), "no field \"use\" or \"key_ops\""},
      {jwk("rsa", "opssign", {{"key_ops", "sign"}}, {"use"}), "key is not meant for signature validation"},
      {jwk("rsa", "sigsign", {{"key_ops", "sign"}}), "key is not meant for signature validation"},
      {jwk("p256", "p521", {{"crv", "P-521"}}), "unrecognised ECDSA curve specified in \"crv\""},
      {jwk("p256", "noy", {}, {"y"}), "ECDSA crv, x, or y parameters are invalid"},
      {jwk("p256", "badx", {{"x", "!!"}}), "ECDSA crv, x, or y parameters are invalid"},
      {jwk("rsa", "badn", {{"n", "a+b/"}}), "RSA n or e parameters are invalid"},
      {jwk("rsa", "noe", {}, {"e"}), "RSA n or e parameters are invalid"},
      {jwk("rsa", "rsaes", {{"alg", "ES256"}}), "mismatch between \"alg\" and \"kty\""},
      {jwk("p256", "ecrs", {{"alg", "RS256"}}), "mismatch between \"alg\" and \"kty\""},
      {jwk("rsa", "badalg", {{"alg", "PS256"}}), " 'PS256' unsupported value for 'alg' field"},
      {jwk("rsa", "kty", {{"kty", "OKP"}}), "invalid field \"kty\""},
      {jwk("rsa", "tiny", {{"n", "AQAB"}}), "RSA key error : "},
      {jwk("rsa1024", "rsa1024"), "RSA key error : key of 1024 bits, at least 2048 required"},
      {jwk("p256", "offcurve", {{"y", peer("jwk", "p256").toMap().at("x")}}), "ECDSA key error : "},
  };
  // Entries that are skipped altogether, and good keys after them: the walk goes on.
  qzVariantListImpl keys{qzVariant("not a map"), jwk("rsa", "x", {}, {"kid"}), jwk("rsa", "good")};
  for (const auto& [entry, why] : cases)
    keys.insert(keys.begin(), entry);
  serveKeys(keys);

  qztest::LogCapture cap;
  auto store = makeStore();
  EXPECT_EQ(lookup(*store, "good", RS256), "key");
  EXPECT_TRUE(cap.has("Ignoring malformed json list element")) << cap.dump();
  EXPECT_TRUE(cap.has("Missing kid in json list element")) << cap.dump();
  for (const auto& [entry, why] : cases) {
    const std::string kid = entry.toMap().at("kid").toString(), answer = lookup(*store, kid, RS256);
    const std::string prefix = "Key {" + kid + "} is invalid : Rejected (";
    if (why.ends_with(": "))
      EXPECT_TRUE(answer.starts_with(prefix + why) && answer.size() > prefix.size() + why.size() + 1) << answer;
    else
      EXPECT_EQ(answer, prefix + why + ")");
  }
  EXPECT_EQ(downloads(), 1u);
}

// Entries live twelve hours exactly; clearExpired() drops only the older ones.
TEST_F(KeyStoreTest, EntriesLiveTwelveHoursAndClearExpiredDropsOnlyOldOnes) {
  serveKeys({jwk("rsa", "r1")});
  auto store = makeStore();
  EXPECT_EQ(ask(*store, "r1", RS256), "key #1");
  gNowMs += 43200 * 1000;
  EXPECT_EQ(ask(*store, "r1", RS256), "key #1"); // exactly 12 h: still there
  gNowMs += 1000;
  serveKeys({jwk("rsa", "old")}); // r1 is gone from the set meanwhile
  EXPECT_EQ(ask(*store, "r1", RS256), "No such key {r1} #2");
  EXPECT_EQ(ask(*store, "old", RS256), "key #2");
  gNowMs += 40000 * 1000;
  serveKeys({jwk("p256", "young")});
  EXPECT_EQ(ask(*store, "young", ES256), "key #3");
  gNowMs += 4000 * 1000; // "old" is now 44 000 s old, "young" 4 000 s
  store->clearExpired();
  EXPECT_EQ(ask(*store, "young", ES256), "key #3");
  EXPECT_EQ(ask(*store, "old", RS256), "No such key {old} #4"); // gone: asked the server again
  // A refused entry and a key replace each other under the same kid, with a new age.
  serveKeys({jwk("p256", "young", {{"use", qzVariant("enc")}})});
  EXPECT_EQ(lookup(*store, "other", ES256), "No such key {other}");
  EXPECT_EQ(lookup(*store, "young", ES256),
            "Key {young} is invalid : Rejected (key is not meant for signature validation)");
}

// The age order follows the latest (re)insertion: a key fetched again is the youngest, so the
// pass that drops expired entries reaches the older one behind it.
TEST_F(KeyStoreTest, ARefetchedKeyBecomesTheYoungest) {
  KeyStore::KeyStorePrivate store(pool, Url(sServer->url("/jwks")), true, http::PP_NoProxy, Url());
  serveKeys({jwk("rsa", "a")});
  ASSERT_TRUE(store.getKeyFromId("a", false));
  gNowMs += 1000 * 1000;
  serveKeys({jwk("p256", "b")});
  ASSERT_TRUE(store.getKeyFromId("b", false));
  gNowMs += 1000 * 1000;
  serveKeys({jwk("rsa", "a")});
  ASSERT_TRUE(store.getKeyFromId("a", true)); // fetched again: "a" is now younger than "b"
  ASSERT_EQ(store.cacheSize(), 2u);
  gNowMs += (43200 - 1000 + 1) * 1000; // "b" just past twelve hours, "a" not
  store.clearExpired();
  EXPECT_EQ(store.cacheSize(), 1u);
  EXPECT_TRUE(store.getKeyFromIdNoUpdate("a"));
  EXPECT_EQ(downloads(), 3u);
}

TEST_F(KeyStoreTest, FailedDownloadsLogTheDisplayableUrlAndKeepTheCache) {
  serveKeys({jwk("rsa", "r1")});
  auto store = makeStore();
  EXPECT_EQ(lookup(*store, "r1", RS256), "key");

  struct {
    int status;
    std::string body;
  } failures[] = {{404, "{}"}, {500, "oops"}, {200, "{not json"}, {200, R"({"nokeys":[]})"}};
  for (const auto& f : failures) {
    qztest::LogCapture cap;
    serve(f.status, f.body);
    EXPECT_EQ(lookup(*store, "missing", RS256), "No such key {missing}");
    if (f.body == R"({"nokeys":[]})")
      EXPECT_TRUE(cap.has("Missing json field \"keys\" in JWK key set")) << cap.dump();
    else
      EXPECT_TRUE(cap.hasPrefix("Failed to query key from url " + sServer->url("/jwks") + ": ")) << cap.dump();
    EXPECT_EQ(lookup(*store, "r1", RS256), "key"); // still cached
  }
  // Nothing listens on port 1; credentials in the URL are masked in the log line.
  Url url("http://user:secret@127.0.0.1:1/jwks");
  KeyStore refused(pool, url, false, http::PP_NoProxy, Url());
  qztest::LogCapture cap;
  EXPECT_EQ(lookup(refused, "k", RS256), "No such key {k}");
  EXPECT_TRUE(cap.hasPrefix("Failed to query key from url " + url.toDisplayableUrl() + ": ")) << cap.dump();
  EXPECT_EQ(cap.dump().find("secret"), std::string::npos) << cap.dump();
}

} // namespace
