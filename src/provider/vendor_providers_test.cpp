/*
 * Checks how the vendor providers are made and what they send, mostly by pointing them at a
 * loopback server and reading back the requests it saw. The CORS tests share one table of vendor
 * cases that holds the expected request target and the exact XML bodies; the others go through
 * New, so they also cover the choice of provider by name. A final test takes the NOS client alone,
 * because the provider built after its check does not keep it.
 */
#include "provider/vendor_providers.h"

#include <gtest/gtest.h>

#include "provider/nos.h"
#include "provider/testing.h"
#include "provider/upload_rule.h"

namespace moku::provider {
namespace {

using testing::Answer;
using testing::LoopbackServer;
using testing::SeenRequest;

// Path style is on so that the bucket travels in the path, as in "/bkt/k?uploads", and the host
// stays the loopback server's own address.
Config VendorConfig(std::string name, std::string endpoint) {
  return Config{.provider = std::move(name),
                .bucket = "bkt",
                .endpoint = std::move(endpoint),
                .region = "cn-hangzhou",
                .custom_host = {},
                .access_key = "AK",
                .access_secret = "SK",
                .path_style = 1};
}

S3Provider PlainS3(const std::string& endpoint) {
  auto made = S3Provider::Make(VendorConfig("S3", endpoint));
  // EXPECT rather than ASSERT, which needs a function returning void. The streamed error is read
  // only when the check fails.
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  return std::move(*made);
}

TEST(CosProvider, BucketUrlIsHttpsBucketDotEndpoint) {
  auto made = New(Config{.provider = "cos",
                         .bucket = "examplebucket-1250000000",
                         .endpoint = "cos.ap-beijing.myqcloud.com",
                         .region = "ap-beijing",
                         .custom_host = {},
                         .access_key = "AK",
                         .access_secret = "SK",
                         .path_style = 0,
                         .timeout = std::chrono::seconds(3)});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // The cast to a reference throws when New picked another type, which fails the test.
  const auto& cos = dynamic_cast<const CosProvider&>(**made);
  EXPECT_EQ(cos.cos().BucketUrl(), "https://examplebucket-1250000000.cos.ap-beijing.myqcloud.com");
  // Its CORS calls are bounded like every other call to the bucket.
  EXPECT_EQ(cos.cos().http().options().timeout, std::chrono::seconds(3));
  // One configured timeout of 3 seconds must reach both the whole call and the connecting phase.
  EXPECT_EQ(cos.cos().http().options().connect_timeout, std::chrono::seconds(3));

  // The S3 client takes this endpoint; the COS bucket URL cannot be parsed.
  auto bad = New(VendorConfig("COS", "cos.example.com:https"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            R"(parse "https://bkt.cos.example.com:https": invalid port ":https" after host)");
}

// COS, OBS and OSS read the bucket's rules through their own client, keep
// them, append the upload rule and write the whole list back.
struct VendorCase {
  std::string name;
  // Builds the provider from its parts instead of through New, so that the vendor client can be
  // given the loopback address directly.
  std::function<ProviderPtr(const LoopbackServer&)> make;
  std::string target;          // of both CORS calls
  std::string stored;          // a configuration with one rule, as the service answers it
  std::string only_upload;     // the body written when the read failed
  std::string kept_and_added;  // the body written after reading `stored`
};

std::vector<VendorCase> VendorCases() {
  // Bodies are compared as text, so the order of elements counts: COS and OSS write the origin
  // before the methods.
  const std::string upload_cos_oss =
      "<CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET</AllowedMethod>"
      "<AllowedMethod>PUT</AllowedMethod><AllowedHeader>content-type</AllowedHeader>"
      "<AllowedHeader>content-disposition</AllowedHeader><AllowedHeader>x-amz-acl"
      "</AllowedHeader><MaxAgeSeconds>300</MaxAgeSeconds></CORSRule>";
  // The same rule with the methods before the origin, the order the OBS client writes.
  const std::string upload_obs =
      "<CORSRule><AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>"
      "<AllowedOrigin>*</AllowedOrigin><AllowedHeader>content-type</AllowedHeader>"
      "<AllowedHeader>content-disposition</AllowedHeader><AllowedHeader>x-amz-acl"
      "</AllowedHeader><MaxAgeSeconds>300</MaxAgeSeconds></CORSRule>";
  // The ID is there to show that it survives being read and written back; the OBS rule carries one
  // too.
  const std::string cos_rule =
      "<CORSRule><ID>old</ID><AllowedOrigin>https://a.example</AllowedOrigin>"
      "<AllowedMethod>HEAD</AllowedMethod></CORSRule>";
  // The stored OSS document also gets a ResponseVary element after this rule. The expected body
  // lacks it, since only the rules are written back.
  const std::string oss_rule =
      "<CORSRule><AllowedOrigin>https://a.example</AllowedOrigin>"
      "<AllowedMethod>HEAD</AllowedMethod></CORSRule>";
  const std::string obs_rule =
      "<CORSRule><ID>old</ID><AllowedMethod>HEAD</AllowedMethod>"
      "<AllowedOrigin>https://a.example</AllowedOrigin></CORSRule>";
  auto doc = [](const std::string& rules) {
    return "<CORSConfiguration>" + rules + "</CORSConfiguration>";
  };
  return {
      {"COS",
       [](const LoopbackServer& server) -> ProviderPtr {
         // The server's address serves as the whole bucket URL, which is why the COS target is
         // "/?cors" while OSS and OBS ask for "/bkt/?cors".
         return std::make_unique<CosProvider>(PlainS3(server.Base()),
                                              *cos::Client::Make(server.Base(), "AK", "SK"));
       },
       "/?cors", doc(cos_rule), doc(upload_cos_oss), doc(cos_rule + upload_cos_oss)},
      {"OSS",
       [](const LoopbackServer& server) -> ProviderPtr {
         return std::make_unique<OssProvider>(
             PlainS3(server.Base()), *oss::Client::Make(server.Base(), "AK", "SK", "cn-hangzhou"),
             "bkt");
       },
       "/bkt/?cors", doc(oss_rule + "<ResponseVary>false</ResponseVary>"), doc(upload_cos_oss),
       doc(oss_rule + upload_cos_oss)},
      {"OBS",
       [](const LoopbackServer& server) -> ProviderPtr {
         return std::make_unique<ObsProvider>(PlainS3(server.Base()),
                                              *obs::Client::Make("AK", "SK", server.Base()), "bkt");
       },
       "/bkt/?cors", doc(obs_rule), doc(upload_obs), doc(obs_rule + upload_obs)},
  };
}

TEST(ProviderVendorCors, KeepsTheRulesReadAndAppendsTheUploadRule) {
  for (const VendorCase& c : VendorCases()) {
    SCOPED_TRACE(c.name);
    // Reads get the same stored rule however often the provider writes, so each run starts from
    // one rule.
    LoopbackServer server([&](const SeenRequest& request) {
      return request.method == "GET" ? Answer{200, "", c.stored} : Answer{200, "", ""};
    });
    ProviderPtr provider = c.make(server);
    ASSERT_TRUE(provider->SetupCORS().has_value());
    // The second run shows that the provider carries nothing over from the first: it reads again
    // and must not add the upload rule twice.
    ASSERT_TRUE(provider->SetupCORS().has_value());
    auto seen = server.Seen();
    // Two runs of one read and one write make four requests, in the order GET, PUT, GET, PUT. The
    // count is asserted first because the indexes below depend on it.
    ASSERT_EQ(seen.size(), 4u);
    for (const SeenRequest& request : seen) {
      EXPECT_EQ(request.target, c.target);
      EXPECT_TRUE(request.headers.Has("Authorization"));
    }
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].headers.Get("Content-Type"), "application/xml");
    EXPECT_EQ(seen[1].body, c.kept_and_added);
    // The service still answers the one stored rule: the second write is the same.
    EXPECT_EQ(seen[3].body, c.kept_and_added);
  }
}

TEST(ProviderVendorCors, AFailedReadCountsAsNoRulesAndAFailedWriteFails) {
  for (const VendorCase& c : VendorCases()) {
    SCOPED_TRACE(c.name);
    // Declared before the server, whose handler holds a reference to it, so it outlives the
    // server.
    int puts = 0;
    LoopbackServer server([&](const SeenRequest& request) {
      if (request.method == "GET") {
        return Answer{404, "",
                      "<Error><Code>NoSuchCORSConfiguration</Code><Message>The CORS "
                      "configuration does not exist</Message></Error>"};
      }
      // The first write succeeds and later ones are denied, so the two runs differ only in the
      // outcome of their PUT.
      if (++puts == 1) return Answer{200, "", ""};
      return Answer{403, "",
                    "<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
                    "</Error>"};
    });
    ProviderPtr provider = c.make(server);
    ASSERT_TRUE(provider->SetupCORS().has_value());
    auto failed = provider->SetupCORS();
    ASSERT_FALSE(failed.has_value());
    // The caller gets the error of the write, with code, message and status; the 404 of the read
    // before it never surfaces.
    EXPECT_EQ(failed.error().Message(), "AccessDenied: Access Denied (status 403)");
    auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 4u);
    // With no rules read, the body holds the upload rule alone. The denied second write must have
    // carried the same body.
    EXPECT_EQ(seen[1].body, c.only_upload);
    EXPECT_EQ(seen[3].body, c.only_upload);
  }
}

TEST(ProviderVendorCors, KodoUsesTheS3CallsAndTheOthersTouchNothing) {
  struct Case {
    std::string name;
    std::size_t requests;
  };
  // KODO makes one read and one write. USS is listed too: its SetupCORS must succeed without
  // sending anything.
  const Case cases[] = {{"KODO", 2}, {"MINIO", 0}, {"NOS", 0}, {"US3", 0}, {"USS", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([](const SeenRequest& request) {
      if (request.method == "GET") {
        return Answer{404, "", "<Error><Code>NoSuchCORSConfiguration</Code></Error>"};
      }
      return Answer{200, "", ""};
    });
    Config config = VendorConfig(c.name, server.Base());
    auto made = New(config);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    ASSERT_TRUE((*made)->SetupCORS().has_value());
    auto seen = server.Seen();
    ASSERT_EQ(seen.size(), c.requests);
    if (c.requests == 2) {
      // The S3 client asks for "/bkt?cors", without the slash before the query that the OSS and
      // OBS clients send, so the target also tells which client made the call.
      EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /bkt?cors");
      EXPECT_EQ(seen[1].method + " " + seen[1].target, "PUT /bkt?cors");
      // The expected body comes from the builder itself, so this checks that exactly one upload
      // rule is written, not how its XML is spelled.
      EXPECT_EQ(seen[1].body, s3::BuildCorsConfiguration({UploadRule<s3::CorsRule>()}));
    }
  }
}

TEST(ProviderVendorMultipart, EveryS3CompatibleVendorSpeaksItAndUssRefuses) {
  // Taking the names from Names() brings a newly listed vendor under this test without an edit
  // here.
  for (const std::string& name : Names()) {
    SCOPED_TRACE(name);
    LoopbackServer server([](const SeenRequest&) {
      return Answer{200, "",
                    "<InitiateMultipartUploadResult><UploadId>u-1</UploadId>"
                    "</InitiateMultipartUploadResult>"};
    });
    auto made = New(VendorConfig(name, server.Base()));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    const Provider& provider = **made;
    if (name != "USS") {
      EXPECT_TRUE(provider.SpeaksMultipart());
      auto id = provider.CreateMultipartUpload("k", "text/plain", false);
      ASSERT_TRUE(id.has_value()) << id.error().Message();
      EXPECT_EQ(*id, "u-1");
      // A single request also proves that making the provider sent none, including for NOS, OBS
      // and OSS with their extra clients.
      ASSERT_EQ(server.Seen().size(), 1u);
      EXPECT_EQ(server.Seen()[0].method + " " + server.Seen()[0].target, "POST /bkt/k?uploads");
      continue;
    }
    EXPECT_FALSE(provider.SpeaksMultipart());
    // The six multipart calls must be refused with one kind and one text, whatever their
    // arguments.
    const std::vector<util::Error> failures = {
        provider.CreateMultipartUpload("k", "text/plain", false).error(),
        provider.SignedPartURL("k", "u", 1).error(),
        provider.ListParts("k", "u", 0, 100).error(),
        provider.CompleteMultipartUpload("k", "u", {{1, "\"e\"", 1}}).error(),
        provider.AbortMultipartUpload("k", "u").error(),
        provider.ListMultipartUploads("").error(),
    };
    for (const auto& error : failures) {
      EXPECT_EQ(error.Kind(), util::ErrorKind::kInvalid);
      EXPECT_EQ(error.Message(), kNoMultipart);
    }
    EXPECT_EQ(provider.ListPage("", "").error().Kind(), util::ErrorKind::kInvalid);
    // Checked after the refused calls and ListPage, so it shows that they fail before anything
    // goes out.
    EXPECT_TRUE(server.Seen().empty());
  }
}

// Each failing endpoint must be reported in the vendor client's own words, which pins the order in
// NewNos, NewObs and NewOss: moving the S3 client first could change the message users see.
TEST(ProviderVendorConstruction, ClientChecksComeFirst) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::string error;
  };
  const Case cases[] = {
      {"NOS", "", "StatusCode = 420, Resource = , Message = Config: InvalidEndpoint"},
      {"OBS", "", "endpoint is not set"},
      {"OBS", "  ", "endpoint is not set"},
      {"OSS", "ftp://oss.example.com",
       "endpoint \"ftp://oss.example.com\": scheme must be http or https"},
      {"NOS", "nos-eastchina1.126.net", ""},
      {"OBS", "obs.cn-north-4.myhuaweicloud.com", ""},
      {"OSS", "oss-cn-hangzhou.aliyuncs.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " \"" + c.endpoint + "\"");
    auto made = New(VendorConfig(c.name, c.endpoint));
    // An empty error text marks a case that must succeed, so one comparison covers both outcomes.
    EXPECT_EQ(made.has_value(), c.error.empty());
    if (!made) {
      EXPECT_EQ(made.error().Message(), c.error);
    }
  }
}

TEST(NosClient, ChecksItsConfigurationAsTheSdkDoes) {
  using std::chrono::seconds;
  struct Case {
    nos::Config config;
    std::string error;
  };
  // Each case spoils one value and keeps the rest good, so the code from 420 to 423 names the
  // check that failed. The good values, 3 and 10 seconds and 100 connections, are those NewNos
  // passes.
  const Case cases[] = {
      {{"", "", "", seconds(3), seconds(10), 100},
       "StatusCode = 420, Resource = , Message = Config: InvalidEndpoint"},
      {{"e", "", "", seconds(-1), seconds(10), 100},
       "StatusCode = 421, Resource = , Message = Config: InvalidConnectionTimeout"},
      {{"e", "", "", seconds(3), seconds(-1), 100},
       "StatusCode = 422, Resource = , Message = Config: InvalidReadWriteTimeout"},
      {{"e", "", "", seconds(3), seconds(10), -1},
       "StatusCode = 423, Resource = , Message = Config: InvalidMaxIdleConnect"},
  };
  for (const auto& c : cases) {
    auto client = nos::Client::Make(c.config);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Message(), c.error);
  }
  // Zero is not an error as -1 is: it selects the defaults, 30 and 60 seconds and 60 connections.
  // Empty keys pass as well.
  auto defaults = nos::Client::Make({"e", "", "", seconds(0), seconds(0), 0});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->config().connection_timeout, seconds(30));
  EXPECT_EQ(defaults->config().read_write_timeout, seconds(60));
  EXPECT_EQ(defaults->config().max_idle_connections, 60);
}

}  // namespace
}  // namespace moku::provider
