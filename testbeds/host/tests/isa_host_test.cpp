// How the emulated proxy drives the filter: chunks of raw data, what the
// filter leaves in the records, ending answers, disabled notifications, and
// what reaches the site and the client.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "isa_fixture.h"

namespace talverin::host {
namespace {

using test::DataPath;
using test::IsaTest;
using test::Writes;
using testing::AllOf;
using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::SizeIs;

class IsaHostTest : public IsaTest {
 protected:
  std::unique_ptr<IsaConnection> Connect(const std::string& name, std::map<std::string, std::string> variables = {}) {
    ClientSettings client;
    client.name = name;
    client.serverVariables = std::move(variables);
    return server_->Connect(client);
  }

  static std::string Get(const std::string& url) {
    return "GET " + url + " HTTP/1.1\r\nHost: mail.contoso.test\r\nUser-Agent: test\r\n\r\n";
  }

  static std::vector<unsigned long> RawSizes(const Connection& connection) {
    std::vector<unsigned long> sizes;
    for (const std::string& line : Writes(connection, ClientBytesSource::WriteClient)) {
      unsigned long size = 0;
      if (std::sscanf(line.c_str(), "probe: raw %lu", &size) == 1) sizes.push_back(size);
    }
    return sizes;
  }
};

TEST_F(IsaHostTest, RawDataArrivesInChunksAndReadNextPresentsEverythingReadSoFar) {
  server_->Options().requestChunkBytes = 16;
  std::string request = Get("/public/info.html");
  ASSERT_EQ(request.size(), 77u);

  auto waiting = Connect("waiting", {{"PROBE_READ_RAW_DATA", "rawsize\nwait-for \\r\\n\\r\\n"}});
  Exchange answered = server_->Handle(*waiting, request);
  EXPECT_THAT(RawSizes(waiting->Filter()), ElementsAre(16, 32, 48, 64, 77));
  EXPECT_EQ(answered.end, RequestEnd::Answered);
  EXPECT_TRUE(CarriesSitePage(answered.sent, "/public/info.html"));

  // A filter that goes on at once sees each chunk alone.
  auto passing = Connect("passing", {{"PROBE_READ_RAW_DATA", "rawsize"}});
  server_->Handle(*passing, request);
  EXPECT_THAT(RawSizes(passing->Filter()), ElementsAre(16, 16, 16, 16, 13));
}

TEST_F(IsaHostTest, FilterWaitingForBytesThatNeverComeStallsTheConnection) {
  auto connection = Connect("stalled", {{"PROBE_READ_RAW_DATA", "wait-for never"}});
  Exchange exchange = server_->Handle(*connection, Get("/public/"));
  EXPECT_EQ(exchange.end, RequestEnd::Stalled);
  EXPECT_TRUE(exchange.sent.empty());
  EXPECT_TRUE(exchange.connectionClosed);
  EXPECT_THAT(site_.Received(), IsEmpty());
}

TEST_F(IsaHostTest, ProxyActsOnTheRequestTheFilterLeftInTheRecord) {
  server_->Options().requestChunkBytes = 10;
  auto connection = Connect("rewritten", {{"PROBE_READ_RAW_DATA", "wait-for \\r\\n\\r\\n\nrewrite /owa/inbox.html|/public/info.html"},
                                          {"PROBE_PREPROC_HEADERS", "getvar URL 64"}});
  Exchange exchange = server_->Handle(*connection, Get("/owa/inbox.html"));
  ASSERT_THAT(site_.Received(), SizeIs(1));
  EXPECT_EQ(site_.Received()[0].url, "/public/info.html");
  EXPECT_THAT(exchange.sent, HasSubstr("\"/public/info.html\""));
  EXPECT_TRUE(CarriesSitePage(exchange.sent, "/public/info.html"));
}

TEST_F(IsaHostTest, ProxyActsOnTheHeadersAsTheFilterEditedThem) {
  auto connection = Connect("edited", {{"PROBE_PREPROC_HEADERS", "setheader url|/public/"}});
  Exchange exchange = server_->Handle(*connection, Get("/owa/"));
  EXPECT_EQ(exchange.proxyStatus, 200);
  ASSERT_THAT(site_.Received(), SizeIs(1));
  EXPECT_EQ(site_.Received()[0].canonicalPath, "/public/");
}

TEST_F(IsaHostTest, ResponseHeadersAreSentAsTheFilterAddedAndEditedThem) {
  auto connection = Connect("headers", {{"PROBE_PREPROC_HEADERS", "addresponse X-Added: 1\\r\\n"},
                                        {"PROBE_SEND_RESPONSE", "setheader Cache-Control:|private\nsetheader Content-Type:|"}});
  server_->Handle(*connection, Get("/public/"));
  std::string sent;
  for (const std::string& piece : Writes(connection->Filter(), ClientBytesSource::RawSend)) sent += piece;
  Reply reply = ReadReply(sent);
  EXPECT_EQ(reply.Header("X-Added"), "1");
  EXPECT_EQ(reply.Header("Cache-Control"), "private");
  EXPECT_FALSE(reply.headers.Get("Content-Type"));
  EXPECT_TRUE(CarriesSitePage(reply.body, "/public/"));
}

TEST_F(IsaHostTest, BasicFallbackChecksTheUserTheFilterLeftInTheAuthenticationRecord) {
  server_->FirstListener().fallback = FallbackMode::Basic;
  // "CONTOSO\carol:Secret1": carol's password is another.
  std::string request = "GET /owa/ HTTP/1.1\r\nHost: h\r\nAuthorization: Basic Q09OVE9TT1xjYXJvbDpTZWNyZXQx\r\n\r\n";
  auto plain = Connect("plain");
  EXPECT_EQ(server_->Handle(*plain, request).proxyStatus, 401);
  auto changed = Connect("changed", {{"PROBE_AUTHENTICATION", "set-user CONTOSO\\\\alice"}});
  Exchange exchange = server_->Handle(*changed, request);
  EXPECT_EQ(exchange.proxyStatus, 200);
  EXPECT_EQ(exchange.user, "CONTOSO\\alice");
}

TEST_F(IsaHostTest, ResponseIsSentInChunksOfTheConfiguredSize) {
  server_->Options().responseChunkBytes = 16000;
  auto connection = Connect("download");
  Exchange exchange = server_->Handle(*connection, Get("/public/"));
  exchange = server_->Handle(*connection, "GET /download/big.bin HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(exchange.proxyStatus, 302) << "the download needs a logon";

  Browser browser = MakeBrowser("downloader");
  LogOn(browser, "/owa/", "CONTOSO\\alice", "Secret1");
  Reply reply = browser.Get("/download/big.bin");
  EXPECT_EQ(reply.body.size(), site_.DownloadBytes());
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(site_.DownloadBytes()));
  std::vector<ClientWrite> writes;
  for (const ClientWrite& write : browser.CurrentConnection()->Filter().ClientWrites()) {
    if (write.request == 5) writes.push_back(write);
  }
  size_t total = reply.raw.size();
  ASSERT_GT(total, 3u * 1024 * 1024);
  ASSERT_THAT(writes, SizeIs((total + 15999) / 16000));
  for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i].bytes.size(), 16000u);
}

TEST_F(IsaHostTest, BytesTheFilterPlacesInTheSendRecordAreWhatIsSent) {
  server_->Options().responseChunkBytes = 100;
  auto connection = Connect("replaced", {{"PROBE_SEND_RAW_DATA", "replace <x>"}});
  Exchange exchange = server_->Handle(*connection, Get("/public/info.html"));
  EXPECT_FALSE(CarriesSiteContent(exchange.sent));
  EXPECT_THAT(Writes(connection->Filter(), ClientBytesSource::RawSend), Each(std::string("<x>")));
  EXPECT_GT(Writes(connection->Filter(), ClientBytesSource::RawSend).size(), 2u);

  auto emptied = Connect("emptied", {{"PROBE_SEND_RAW_DATA", "empty"}});
  EXPECT_TRUE(server_->Handle(*emptied, Get("/public/info.html")).sent.empty());
  EXPECT_FALSE(emptied->IsClosed());
}

TEST_F(IsaHostTest, FinishedEndsTheRequestClosesTheConnectionAndNothingMoreIsSent) {
  struct Case {
    const char* variable;
    const char* script;
    const char* sent;
    size_t siteRequests;
  };
  for (const Case& c : {Case{"PROBE_READ_RAW_DATA", "write refused\nstatus 0x08000000", "refused", 0},
                        Case{"PROBE_PREPROC_HEADERS", "status 0x08000000", "", 0},
                        Case{"PROBE_AUTH_COMPLETE", "write no\nstatus 0x08000000", "no", 0},
                        Case{"PROBE_SEND_RESPONSE", "status 0x08000000", "", 1},
                        Case{"PROBE_SEND_RAW_DATA", "status 0x08000000", "", 1}}) {
    size_t before = site_.Received().size();
    auto connection = Connect(c.variable, {{c.variable, c.script}});
    Exchange exchange = server_->Handle(*connection, Get("/public/info.html"));
    EXPECT_EQ(exchange.end, RequestEnd::FilterEnded) << c.variable;
    EXPECT_EQ(exchange.sent, c.sent) << c.variable;
    EXPECT_TRUE(exchange.connectionClosed) << c.variable;
    EXPECT_EQ(site_.Received().size() - before, c.siteRequests) << c.variable;
    EXPECT_EQ(server_->Handle(*connection, Get("/public/")).end, RequestEnd::ConnectionClosed);
    EXPECT_EQ(server_->Transcript(c.variable), c.sent);
  }
}

TEST_F(IsaHostTest, FinishedOnTheFirstChunkOfADownloadSendsNoneOfIt) {
  server_->Options().responseChunkBytes = 64 * 1024;
  Browser browser = MakeBrowser("cut");
  LogOn(browser, "/owa/", "CONTOSO\\alice", "Secret1");
  auto connection = Connect("cut2", {{"PROBE_SEND_RAW_DATA", "status 0x08000000"}});
  std::string request = "GET /download/big.bin HTTP/1.1\r\nHost: h\r\nCookie: cadata=" + *browser.Cookie("cadata") +
                        "\r\n\r\n";
  Exchange exchange = server_->Handle(*connection, request);
  EXPECT_EQ(exchange.proxyStatus, 200);
  EXPECT_TRUE(exchange.sent.empty());
  EXPECT_EQ(site_.Received().back().canonicalPath, "/download/big.bin");
  EXPECT_TRUE(server_->Transcript("cut2").empty());
}

TEST_F(IsaHostTest, FinishedKeepConnEndsTheRequestButKeepsTheConnection) {
  auto connection = Connect("kept", {{"PROBE_PREPROC_HEADERS", "write bye\nstatus 0x08000001"}});
  Exchange first = server_->Handle(*connection, Get("/public/"));
  EXPECT_EQ(first.sent, "bye");
  EXPECT_FALSE(first.connectionClosed);
  EXPECT_EQ(server_->Handle(*connection, Get("/public/")).sent, "bye");
  EXPECT_THAT(site_.Received(), IsEmpty());
}

TEST_F(IsaHostTest, DisabledNotificationsStayDisabledForTheRestOfTheRequest) {
  auto connection = Connect("disabling", {{"PROBE_READ_RAW_DATA", "disable 0x440"}});
  Exchange first = server_->Handle(*connection, Get("/public/"));
  EXPECT_TRUE(CarriesSitePage(first.sent, "/public/")) << "the response goes out unchanged";
  std::vector<SkipReason> sends;
  for (const NotificationResult& n : connection->Filter().Notifications()) {
    if (n.type == SF_NOTIFY_SEND_RAW_DATA || n.type == SF_NOTIFY_SEND_RESPONSE) sends.push_back(n.skipped);
  }
  EXPECT_THAT(sends, ElementsAre(SkipReason::Disabled, SkipReason::Disabled));

  // Raw data disabled on the first chunk: the later chunks pass the filter by,
  // and the next request on the connection starts with every notification.
  auto once = Connect("once", {{"PROBE_READ_RAW_DATA", "disable 0x8000"}});
  server_->Options().requestChunkBytes = 8;
  EXPECT_EQ(server_->Handle(*once, Get("/public/")).proxyStatus, 200);
  server_->Handle(*once, Get("/public/"));
  std::vector<int> rawDelivered;
  for (const NotificationResult& n : once->Filter().Notifications()) {
    if (n.type == SF_NOTIFY_READ_RAW_DATA && n.delivered) rawDelivered.push_back(n.request);
  }
  EXPECT_THAT(rawDelivered, ElementsAre(1, 2));
}

// Requests are routed on the canonical path, as the server resolves it.
TEST_F(IsaHostTest, RequestsAreRoutedOnTheCanonicalPath) {
  Browser browser = MakeBrowser("router");
  LogOn(browser, "/owa/", "CONTOSO\\alice", "Secret1");
  struct Case {
    const char* url;
    const char* path;
  };
  for (const Case& c : {Case{"/rpc/../owa/", "/owa/"}, Case{"/OWA/Inbox.HTML", "/owa/inbox.html"},
                        Case{"/owa%2finbox.html", "/owa/inbox.html"}, Case{"\\owa\\settings.html", "/owa/settings.html"},
                        Case{"//owa///./settings.html?x=/../", "/owa/settings.html"},
                        Case{"/public/../../owa/inbox.html", "/owa/inbox.html"},
                        Case{"/Microsoft-Server-ActiveSync?Cmd=Sync", "/microsoft-server-activesync"},
                        Case{"/rpc/rpcproxy.dll?server:6001", "/rpc/rpcproxy.dll"},
                        Case{"/Autodiscover/Autodiscover.xml", "/autodiscover/autodiscover.xml"}}) {
    Reply reply = browser.Get(c.url);
    EXPECT_TRUE(CarriesSitePage(reply.body, c.path)) << c.url;
    EXPECT_EQ(site_.Received().back().url, c.url);
    EXPECT_EQ(site_.Received().back().canonicalPath, c.path);
  }

  Browser anonymous = MakeBrowser("anonymous");
  EXPECT_EQ(anonymous.Get("/public/./info.html").status, 200);
  EXPECT_EQ(anonymous.Get("/public/../owa/").status, 302) << "leaving the public folder needs a logon";
  EXPECT_EQ(anonymous.Get("/public%2f..%2fowa/").status, 302);
  EXPECT_THAT(anonymous.Get("/cookieauth.DLL?getlogon?curl=/x&reason=0").body, HasSubstr("name=\"username\""));
  EXPECT_EQ(anonymous.Get("/owa/../CookieAuth.dll?GetLogon").status, 200);
}

TEST_F(IsaHostTest, TranscriptKeepsEveryByteSentToEachClientAcrossConnections) {
  Browser one = MakeBrowser("one", false);
  Browser two = MakeBrowser("two");
  Reply a = one.Get("/public/");
  Reply b = one.Get("/owa/");
  Reply c = two.Get("/public/info.html");
  EXPECT_EQ(one.Transcript(), a.raw + b.raw);
  EXPECT_EQ(two.Transcript(), c.raw);
  EXPECT_TRUE(CarriesSitePage(one.Transcript(), "/public/"));
  EXPECT_FALSE(CarriesSitePage(one.Transcript(), "/public/info.html"));
}

TEST_F(IsaHostTest, RequestChunksArePresentedAsTheyArrivedAndCutOnlyWhenTooLarge) {
  server_->Options().requestChunkBytes = 16;
  auto connection = Connect("pieces", {{"PROBE_READ_RAW_DATA", "rawsize"}});
  std::vector<std::string_view> pieces = {"GET /public/ HTTP/1.1\r\n", "Host: h\r\n", "\r\n"};
  Exchange exchange = server_->Handle(*connection, pieces);
  EXPECT_TRUE(CarriesSitePage(exchange.sent, "/public/"));
  EXPECT_THAT(RawSizes(connection->Filter()), ElementsAre(16, 7, 9, 2));
}

// A server behind the proxy that answers every request with one body, in the
// pieces it names, and can do something while it serves.
class ScriptedSite : public SiteServer {
 public:
  SiteResponse Serve(const SiteRequest& request) override {
    if (whileServing && request.canonicalPath == "/owa/") whileServing();
    SiteResponse response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = body;
    response.bodyChunks = chunks;
    return response;
  }
  std::string body = std::string(kSiteMarker) + " page=/scripted\n" + std::string(100, 'x');
  std::vector<size_t> chunks = {5, 100, 18};
  std::function<void()> whileServing;
};

TEST_F(IsaHostTest, ResponseBodyIsPresentedInThePiecesInWhichItArrived) {
  ScriptedSite site;
  IsaOptions options;
  options.responseChunkBytes = 64;
  IsaServer server(module_, LoadListeners(DataPath("fpc_store.conf")), {}, site, options);
  ClientSettings client;
  client.serverVariables = {{"PROBE_SEND_RAW_DATA", "rawsize"}};
  auto connection = server.Connect(client);
  Exchange exchange = server.Handle(*connection, Get("/public/"));
  // The header block: 66 bytes, in pieces of the proxy's size; then the body
  // as it came, a piece larger than the proxy's size cut.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 123\r\n\r\n";
  ASSERT_EQ(head.size(), 66u);
  EXPECT_THAT(exchange.sent, HasSubstr(head.substr(0, 64)));
  EXPECT_THAT(RawSizes(connection->Filter()), ElementsAre(64, 2, 5, 64, 36, 18));
  EXPECT_THAT(exchange.sent, HasSubstr("Content-Length: 123\r\n"));
}

TEST_F(IsaHostTest, SiteIsServedOutsideTheProxysLock) {
  ScriptedSite site;
  IsaServer server(module_, LoadListeners(DataPath("fpc_store.conf")), {}, site);
  auto outer = server.Connect({});
  auto inner = server.Connect({});
  // While /owa/ is being served, another connection's request must get
  // through the proxy's decision.
  std::promise<bool> innerDone;
  std::future<bool> innerAnswer = innerDone.get_future();
  std::thread other;
  bool inTime = false;
  site.whileServing = [&] {
    other = std::thread([&] { innerDone.set_value(server.Handle(*inner, Get("/public/")).proxyStatus == 200); });
    inTime = innerAnswer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  server.FirstListener().fallback = FallbackMode::Negotiate;
  std::string request = "GET /owa/ HTTP/1.1\r\nHost: h\r\nAuthorization: Negotiate abc\r\n\r\n";
  EXPECT_EQ(server.Handle(*outer, request).proxyStatus, 200);
  ASSERT_TRUE(other.joinable());
  other.join();
  EXPECT_TRUE(inTime) << "the other request waited for the site";
  EXPECT_TRUE(innerAnswer.get());
}

TEST_F(IsaHostTest, ServerThatKeepsNoRecordsStillAnswersInFull) {
  IsaOptions options;
  options.keepTranscripts = false;
  options.keepConnectionRecords = false;
  site_.RecordRequests(false);
  IsaServer server(module_, LoadListeners(DataPath("fpc_store.conf")), {}, site_, options);
  ClientSettings client;
  client.name = "forgetful";
  client.serverVariables = {{"PROBE_SEND_RAW_DATA", "rawsize"}};
  auto connection = server.Connect(client);
  for (int i = 0; i < 3; ++i) {
    Exchange exchange = server.Handle(*connection, Get("/public/info.html"));
    EXPECT_TRUE(CarriesSitePage(exchange.sent, "/public/info.html"));
    EXPECT_THAT(exchange.sent, HasSubstr("probe: raw "));
    EXPECT_THAT(connection->Filter().ClientWrites(), IsEmpty());
    EXPECT_THAT(connection->Filter().Notifications(), IsEmpty());
  }
  EXPECT_EQ(server.Transcript("forgetful"), "");
  EXPECT_THAT(site_.Received(), IsEmpty());
}

TEST_F(IsaHostTest, ProxyWithoutAFilterSkipsEveryNotification) {
  FilterModule none;
  IsaServer server(none, LoadListeners(DataPath("fpc_store.conf")), {}, site_);
  auto connection = server.Connect({});
  Exchange exchange = server.Handle(*connection, Get("/public/info.html"));
  EXPECT_EQ(exchange.end, RequestEnd::Answered);
  EXPECT_TRUE(CarriesSitePage(exchange.sent, "/public/info.html"));
  ASSERT_THAT(connection->Filter().Notifications(), Not(IsEmpty()));
  for (const NotificationResult& n : connection->Filter().Notifications()) {
    EXPECT_EQ(n.skipped, SkipReason::NotRegistered) << NotificationName(n.type);
  }
  EXPECT_FALSE(none.Reload().called);
}

TEST_F(IsaHostTest, ChunkedLogonPostIsReadByItsContent) {
  std::string body = "curl=%2Fowa%2F&username=CONTOSO%5Calice&password=Secret1";
  std::string chunked = "10\r\n" + body.substr(0, 16) + "\r\n" +
                        [&] {
                          char size[16];
                          std::snprintf(size, sizeof size, "%zx", body.size() - 16);
                          return std::string(size);
                        }() +
                        "\r\n" + body.substr(16) + "\r\n0\r\n\r\n";
  std::string head = "POST /CookieAuth.dll?Logon HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto connection = Connect("chunked");
  Exchange exchange = server_->Handle(*connection, head + chunked);
  EXPECT_EQ(exchange.proxyStatus, 302);
  EXPECT_THAT(exchange.sent, HasSubstr("Set-Cookie: cadata="));
  EXPECT_THAT(exchange.sent, HasSubstr("Location: https://h/owa/\r\n"));

  auto broken = Connect("broken");
  EXPECT_EQ(server_->Handle(*broken, head + "10\r\nshort\r\n0\r\n\r\n").proxyStatus, 400);
}

TEST_F(IsaHostTest, RedirectsOnAPlainConnectionUseHttpAndTheHostSent) {
  ClientSettings client;
  client.secure = false;
  client.localAddress = "127.0.0.1:8080";
  auto connection = server_->Connect(client);
  std::string named = server_->Handle(*connection, "GET /owa/ HTTP/1.1\r\nHost: 127.0.0.1:41000\r\n\r\n").sent;
  EXPECT_THAT(named, HasSubstr("Location: http://127.0.0.1:41000/CookieAuth.dll?GetLogon?curl=/owa/&reason=0"));
  std::string unnamed = server_->Handle(*connection, "GET /owa/ HTTP/1.0\r\n\r\n").sent;
  EXPECT_THAT(unnamed, HasSubstr("Location: http://127.0.0.1:8080/CookieAuth.dll?GetLogon?curl=/owa/&reason=0"));
}

}  // namespace
}  // namespace talverin::host
