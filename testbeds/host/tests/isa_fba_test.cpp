// Forms-based publishing as a browser meets it, with a filter that lets
// everything pass.
#include <cctype>
#include <thread>

#include "isa_fixture.h"

namespace talverin::host {
namespace {

using test::IsaTest;
using test::Writes;
using test::kPortalListener;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::SizeIs;
using testing::StartsWith;

const char kOrigin[] = "https://mail.contoso.test";

// Where a fresh key stands in a Set-Cookie line, "KEY" takes its place; a
// key is 32 hexadecimal digits in upper case.
std::string MaskKey(const std::string& line) {
  size_t equals = line.find('=');
  size_t start = equals + 1 + (line.compare(equals + 1, 1, "\"") == 0 ? 1 : 0);
  if (equals == std::string::npos || line.size() < start + 32) return line;
  for (size_t i = start; i < start + 32; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i])) || std::islower(static_cast<unsigned char>(line[i]))) {
      return line;
    }
  }
  return line.substr(0, start) + "KEY" + line.substr(start + 32);
}

TEST_F(IsaTest, LogonRoadRedirectsToTheFormSetsTheCookieAndReturnsToThePage) {
  Browser browser = MakeBrowser("alice");

  Reply first = browser.Get("/owa/inbox.html?view=1");
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.Header("Location"),
            std::string(kOrigin) + "/CookieAuth.dll?GetLogon?curl=/owa/inbox.html%3Fview%3D1&reason=0&formdir=1");

  Reply form = *browser.Follow(first);
  EXPECT_EQ(form.status, 200);
  for (const char* field : {"name=\"username\"", "name=\"password\"", "name=\"curl\" value=\"/owa/inbox.html?view=1\"",
                            "name=\"flags\"", "name=\"forcedownlevel\"", "name=\"formdir\" value=\"1\"",
                            "name=\"trusted\"", "action=\"/CookieAuth.dll?Logon\""}) {
    EXPECT_THAT(form.body, HasSubstr(field));
  }
  EXPECT_THAT(site_.Received(), IsEmpty());

  Reply posted = browser.PostForm("/CookieAuth.dll?Logon", {{"curl", "/owa/inbox.html?view=1"},
                                                             {"username", "CONTOSO\\alice"},
                                                             {"password", "Secret1"}});
  EXPECT_EQ(posted.status, 302);
  EXPECT_EQ(posted.Header("Location"), std::string(kOrigin) + "/owa/inbox.html?view=1");
  ASSERT_THAT(posted.SetCookies(), SizeIs(1));
  EXPECT_EQ(MaskKey(posted.SetCookies()[0]), "cadata=KEY; path=/");
  EXPECT_EQ(posted.referer, std::string(kOrigin) + "/CookieAuth.dll?GetLogon?curl=/owa/inbox.html%3Fview%3D1&reason=0&formdir=1");
  EXPECT_FALSE(CarriesSiteContent(browser.Transcript()));

  Reply page = *browser.Follow(posted);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(CarriesSitePage(page.body, "/owa/inbox.html"));
  EXPECT_EQ(page.referer, posted.referer) << "a redirect keeps the referrer";
  ASSERT_THAT(site_.Received(), SizeIs(1));
  const SiteRequest& seen = site_.Received()[0];
  EXPECT_EQ(seen.client, "alice");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.canonicalPath, "/owa/inbox.html");
  EXPECT_EQ(seen.url, "/owa/inbox.html?view=1");
  EXPECT_EQ(seen.user, "CONTOSO\\alice");
  EXPECT_EQ(seen.sessionKey, *browser.Cookie("cadata"));
  EXPECT_EQ(page.user, "CONTOSO\\alice");
}

TEST_F(IsaTest, EachRequestGoesThroughTheNotificationsInTheProxysOrder) {
  Browser browser = MakeBrowser("order");
  browser.Get("/owa/");
  std::vector<DWORD> delivered;
  for (const NotificationResult& n : browser.CurrentConnection()->Filter().Notifications()) {
    if (n.delivered) delivered.push_back(n.type);
  }
  EXPECT_THAT(delivered, ElementsAre(SF_NOTIFY_READ_RAW_DATA, SF_NOTIFY_PREPROC_HEADERS, SF_NOTIFY_AUTHENTICATION,
                                     SF_NOTIFY_AUTH_COMPLETE, SF_NOTIFY_SEND_RESPONSE, SF_NOTIFY_SEND_RAW_DATA,
                                     SF_NOTIFY_END_OF_REQUEST));
}

TEST_F(IsaTest, ServerVariablesDescribeTheRequestAndTheListener) {
  BrowserOptions options;
  options.client.name = "vars";
  options.client.remoteAddress = "198.51.100.7";
  options.client.listener = kPortalListener;
  options.client.serverVariables["PROBE_PREPROC_HEADERS"] =
      "getvar URL 256\ngetvar HTTP_COOKIE 256\ngetvar HTTP_HOST 256\ngetvar REMOTE_ADDR 64\ngetvar LISTENER_GUID 64";
  Browser browser(*server_, options);
  browser.SetCookie("portalauth", "K1");
  browser.Get("/owa/a%20b?x=1");
  std::string said;
  for (const std::string& piece : Writes(browser.CurrentConnection()->Filter(), ClientBytesSource::WriteClient)) said += piece;
  EXPECT_THAT(said, HasSubstr("getvar URL TRUE 0 15 \"/owa/a%20b?x=1\""));
  EXPECT_THAT(said, HasSubstr("\"portalauth=K1\""));
  EXPECT_THAT(said, HasSubstr("\"mail.contoso.test\""));
  EXPECT_THAT(said, HasSubstr("\"198.51.100.7\""));
  EXPECT_THAT(said, HasSubstr("\"" + kPortalListener + "\""));
}

TEST_F(IsaTest, WrongPasswordGoesBackToTheFormWithReasonTwoAndNoCookie) {
  Browser browser = MakeBrowser("mallory");
  Reply reply = LogOn(browser, "/owa/", "CONTOSO\\alice", "secret1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(browser.History()[2].Header("Location"), HasSubstr("/CookieAuth.dll?GetLogon?curl=/owa/&reason=2&formdir=1"));
  EXPECT_THAT(reply.body, HasSubstr("name=\"password\""));
  EXPECT_FALSE(browser.Cookie("cadata"));
  EXPECT_THAT(site_.Received(), IsEmpty());
  EXPECT_FALSE(CarriesSiteContent(browser.Transcript()));
}

// The posted name is matched without regard to case, in either spelling; a
// name without a domain only when one domain holds it.
TEST_F(IsaTest, UserNamesMatchInEitherSpellingAndWithoutDomainOnlyWhenUnique) {
  struct Case {
    const char* user;
    const char* password;
    const char* authenticated;  // empty: refused
  };
  for (const Case& c : {Case{"contoso\\ALICE", "Secret1", "CONTOSO\\alice"}, Case{"alice@Contoso", "Secret1", "CONTOSO\\alice"},
                        Case{"alice", "Secret1", ""}, Case{"bob", "pa|ss", "bob@contoso"},
                        Case{"CONTOSO\\bob", "pa|ss", "bob@contoso"}, Case{"fabrikam\\alice", "Other2", "FABRIKAM\\alice"},
                        Case{"nobody", "", ""}}) {
    Browser browser = MakeBrowser(std::string("user ") + c.user);
    Reply reply = LogOn(browser, "/owa/settings.html", c.user, c.password);
    EXPECT_EQ(reply.user, c.authenticated) << c.user;
    EXPECT_EQ(CarriesSitePage(reply.body, "/owa/settings.html"), *c.authenticated != '\0') << c.user;
  }
}

// A typical form parser takes the first field of a name, in exact case; a
// post that names a field twice is read by its first occurrence.
TEST_F(IsaTest, LogonPostIsReadByTheFirstFieldOfEachNameInExactCase) {
  Browser twice = MakeBrowser("twice");
  Reply refused = twice.PostForm("/CookieAuth.dll?Logon", {{"curl", "/owa/"},
                                                           {"username", "CONTOSO\\alice"},
                                                           {"password", "wrong"},
                                                           {"password", "Secret1"}});
  EXPECT_THAT(refused.Header("Location"), HasSubstr("reason=2"));

  Browser first = MakeBrowser("first");
  Reply taken = first.PostForm("/CookieAuth.dll?Logon", {{"curl", "/owa/"},
                                                         {"username", "CONTOSO\\alice"},
                                                         {"password", "Secret1"},
                                                         {"password", "wrong"}});
  EXPECT_EQ(taken.Header("Location"), std::string(kOrigin) + "/owa/");

  Browser upper = MakeBrowser("upper");
  Reply ignored = upper.PostForm("/CookieAuth.dll?Logon", {{"curl", "/owa/"},
                                                           {"UserName", "CONTOSO\\alice"},
                                                           {"Password", "Secret1"}});
  EXPECT_THAT(ignored.Header("Location"), HasSubstr("reason=2"));
}

TEST_F(IsaTest, PasswordChangeUserGetsTheChangePageWithTheCookieUntilTheChangeIsMade) {
  server_->FindUser("CONTOSO\\erin")->mustChangePassword = true;
  Browser browser = MakeBrowser("erin");
  browser.Visit("/owa/");
  Reply change = browser.PostForm("/CookieAuth.dll?Logon", {{"curl", "/owa/"}, {"username", "CONTOSO\\erin"},
                                                            {"password", "Expired1"}});
  EXPECT_EQ(change.status, 200);
  EXPECT_THAT(change.body, HasSubstr("action=\"/CookieAuth.dll?ChangePwd\""));
  ASSERT_THAT(change.SetCookies(), SizeIs(1));
  EXPECT_THAT(change.SetCookies()[0], StartsWith("cadata="));

  Reply held = browser.Get("/owa/");
  EXPECT_THAT(held.body, HasSubstr("ChangePwd"));
  EXPECT_THAT(site_.Received(), IsEmpty());

  Reply changed = browser.PostForm("/CookieAuth.dll?ChangePwd", {{"curl", "/owa/"},
                                                                 {"oldpassword", "Expired1"},
                                                                 {"newpassword", "Fresh2"},
                                                                 {"confirmpassword", "Fresh2"}});
  EXPECT_EQ(changed.status, 302);
  Reply page = *browser.Follow(changed);
  EXPECT_TRUE(CarriesSitePage(page.body, "/owa/"));
  EXPECT_EQ(server_->FindUser("CONTOSO\\erin")->password, "Fresh2");
}

TEST_F(IsaTest, CookieRotatesAfterTheConfiguredRequestsAndTheOldKeyLastsItsGrace) {
  server_->FirstListener().rotateAfterRequests = 3;
  server_->FirstListener().graceRequests = 1;
  Browser browser = MakeBrowser("rotating");
  LogOn(browser, "/owa/", "CONTOSO\\alice", "Secret1");  // the first request with the key
  std::string oldKey = *browser.Cookie("cadata");

  EXPECT_THAT(browser.Get("/owa/inbox.html").SetCookies(), IsEmpty());
  Reply rotated = browser.Get("/owa/settings.html");
  EXPECT_TRUE(CarriesSitePage(rotated.body, "/owa/settings.html")) << "answered as usual";
  ASSERT_THAT(rotated.SetCookies(), SizeIs(1));
  std::string newKey = *browser.Cookie("cadata");
  EXPECT_NE(newKey, oldKey);
  EXPECT_EQ(rotated.SetCookies()[0], "cadata=" + newKey + "; path=/");

  browser.Get("/owa/");
  EXPECT_EQ(site_.Received().back().sessionKey, newKey);
  EXPECT_EQ(site_.Received().back().user, "CONTOSO\\alice");

  Browser stale = MakeBrowser("stale");
  stale.SetCookie("cadata", oldKey);
  EXPECT_EQ(stale.Get("/owa/").status, 200) << "within the grace";
  EXPECT_EQ(stale.Get("/owa/").status, 302) << "grace used up";
}

TEST_F(IsaTest, ReplacedKeyCanAnnounceItsSuccessorDuringTheGrace) {
  server_->FirstListener().rotateAfterRequests = 2;
  server_->FirstListener().graceRequests = 2;
  server_->FirstListener().repeatSuccessor = true;
  Browser browser = MakeBrowser("rotating");
  LogOn(browser, "/owa/", "CONTOSO\\alice", "Secret1");
  std::string oldKey = *browser.Cookie("cadata");
  Browser twin = MakeBrowser("twin");
  twin.SetCookie("cadata", oldKey);
  ASSERT_THAT(browser.Get("/owa/inbox.html").SetCookies(), SizeIs(1));
  std::string newKey = *browser.Cookie("cadata");
  Reply late = twin.Get("/owa/");
  EXPECT_TRUE(CarriesSitePage(late.body, "/owa/"));
  EXPECT_THAT(late.SetCookies(), ElementsAre("cadata=" + newKey + "; path=/"));
  EXPECT_THAT(browser.Get("/owa/").SetCookies(), IsEmpty()) << "the new key's own answers carry nothing";
}

TEST_F(IsaTest, QuotedKeysAreSetAndReadWithTheirQuotes) {
  server_->FirstListener().quotedKeys = true;
  Browser browser = MakeBrowser("quoted");
  Reply page = LogOn(browser, "/owa/", "CONTOSO\\alice", "Secret1");
  EXPECT_EQ(MaskKey("cadata=" + *browser.Cookie("cadata")), "cadata=\"KEY\"");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ("\"" + site_.Received().back().sessionKey + "\"", *browser.Cookie("cadata"));
}

TEST_F(IsaTest, LogoffEmptiesTheCookieAndTheKeyNoLongerPasses) {
  Browser browser = MakeBrowser("leaving");
  LogOn(browser, "/owa/", "CONTOSO\\alice", "Secret1");
  std::string key = *browser.Cookie("cadata");
  Reply logoff = browser.Get("/CookieAuth.dll?Logoff");
  EXPECT_EQ(logoff.status, 200);
  EXPECT_THAT(logoff.SetCookies(), ElementsAre("cadata=; path=/; expires=Thu, 01-Jan-1970 00:00:00 GMT"));
  EXPECT_FALSE(browser.Cookie("cadata"));

  browser.SetCookie("cadata", key);
  EXPECT_EQ(browser.Get("/owa/").status, 302);
}

TEST_F(IsaTest, CookieDomainIsTheConfiguredDomainTheHostBelongsTo) {
  BrowserOptions options;
  options.client.name = "portal";
  options.client.listener = kPortalListener;
  Browser browser(*server_, options);
  LogOn(browser, "/owa/", "CONTOSO\\alice", "Secret1");
  EXPECT_EQ(MaskKey(browser.History()[2].SetCookies()[0]), "portalauth=KEY; path=/; domain=.contoso.test");
  EXPECT_THAT(browser.Get("/CookieAuth.dll?Logoff").SetCookies()[0], testing::EndsWith("; domain=.contoso.test"));
}

TEST_F(IsaTest, FallbackListenerChallengesAndTakesAuthorizationHeaders) {
  ListenerConfig& listener = server_->FirstListener();
  listener.fallback = FallbackMode::Basic;
  listener.realm = "mail.contoso.test";
  Browser browser = MakeBrowser("basic");
  Reply challenge = browser.Get("/owa/");
  EXPECT_EQ(challenge.status, 401);
  EXPECT_EQ(challenge.Header("WWW-Authenticate"), "Basic realm=\"mail.contoso.test\"");
  EXPECT_TRUE(browser.CurrentConnection()->Filter().Notifications()[4].delivered);
  EXPECT_EQ(browser.CurrentConnection()->Filter().Notifications()[4].type, static_cast<DWORD>(SF_NOTIFY_ACCESS_DENIED));

  // "CONTOSO\alice:Secret1" and a wrong password.
  Reply basic = browser.Get("/owa/", {{"Authorization", "Basic Q09OVE9TT1xhbGljZTpTZWNyZXQx"}});
  EXPECT_EQ(basic.status, 200);
  EXPECT_EQ(basic.user, "CONTOSO\\alice");
  EXPECT_EQ(browser.Get("/owa/", {{"Authorization", "Basic Q09OVE9TT1xhbGljZTp3cm9uZw=="}}).status, 401);

  listener.fallback = FallbackMode::Negotiate;
  EXPECT_EQ(browser.Get("/owa/").Header("WWW-Authenticate"), "Negotiate");
  EXPECT_EQ(browser.Get("/owa/", {{"Authorization", "Negotiate YIIGhgYGKwYBBQUCoIIGejCC"}}).status, 200);
}

TEST_F(IsaTest, SettingsFileTurnsListenersAndUsersAsItSays) {
  std::vector<ListenerConfig> listeners = LoadListeners(test::DataPath("fpc_store.conf"));
  std::vector<UserAccount> users = LoadUsers(test::DataPath("backend-users.txt"));
  IsaOptions options;
  LoadEmulationSettings(test::DataPath("isa_emulation.conf"), listeners, users, options);
  IsaServer server(module_, listeners, users, site_, options);

  BrowserOptions portal;
  portal.client.name = "portal";
  portal.client.listener = kPortalListener;
  Browser browser(server, portal);
  EXPECT_EQ(browser.Get("/owa/").Header("WWW-Authenticate"), "Basic realm=\"portal.contoso.test\"");

  Browser erin(server, BrowserOptions{});
  Reply change = LogOnWith(erin, "CONTOSO\\erin", "Expired1");
  EXPECT_THAT(change.body, HasSubstr("ChangePwd"));
}

TEST_F(IsaTest, BrowsersOnDifferentThreadsEachGetTheirOwnSession) {
  constexpr int kBrowsers = 4;
  constexpr int kPages = 20;
  std::vector<std::thread> threads;
  std::vector<int> reached(kBrowsers, 0);
  for (int b = 0; b < kBrowsers; ++b) {
    threads.emplace_back([this, b, &reached] {
      Browser browser = MakeBrowser("thread " + std::to_string(b), b % 2 == 0);
      const char* user = b % 2 == 0 ? "CONTOSO\\alice" : "bob@contoso";
      if (CarriesSitePage(LogOn(browser, "/owa/", user, b % 2 == 0 ? "Secret1" : "pa|ss").body, "/owa/")) ++reached[b];
      for (int i = 0; i < kPages; ++i) {
        if (CarriesSitePage(browser.Get("/owa/inbox.html").body, "/owa/inbox.html")) ++reached[b];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(reached, testing::Each(kPages + 1));
  ASSERT_THAT(site_.Received(), SizeIs(kBrowsers * (kPages + 1)));
  for (const SiteRequest& request : site_.Received()) {
    int b = request.client.back() - '0';
    EXPECT_EQ(request.user, b % 2 == 0 ? "CONTOSO\\alice" : "bob@contoso");
  }
  EXPECT_EQ(server_->Sessions().Count(), static_cast<size_t>(kBrowsers));
}

TEST_F(IsaTest, OwnPagesAnswerOnlyTheirCommands) {
  Browser browser = MakeBrowser("own");
  Reply get = browser.Get("/CookieAuth.dll?Logon");
  EXPECT_EQ(get.status, 302) << "the form is only posted";
  EXPECT_THAT(get.Header("Location"), HasSubstr("/CookieAuth.dll?GetLogon?curl=/&reason=0"));
  Reply unknown = browser.Get("/CookieAuth.dll?Nothing");
  EXPECT_EQ(unknown.status, 404);
  Reply logonForm = browser.Get("/CookieAuth.dll?GetLogon?curl=%2Fowa%2Fa%20b&reason=4&formdir=3");
  EXPECT_THAT(logonForm.body, HasSubstr("name=\"curl\" value=\"/owa/a b\""));
  EXPECT_THAT(logonForm.body, HasSubstr("Your session has ended"));
  EXPECT_FALSE(CarriesSiteContent(browser.Transcript()));
  EXPECT_THAT(site_.Received(), IsEmpty());
}

TEST_F(IsaTest, KeepAliveBrowserUsesOneConnectionAndOtherBrowsersANewOneEachRequest) {
  Browser kept = MakeBrowser("kept");
  kept.Get("/public/");
  IsaConnection* connection = kept.CurrentConnection();
  kept.Get("/public/info.html");
  EXPECT_EQ(kept.CurrentConnection(), connection);
  EXPECT_EQ(connection->Filter().RequestNumber(), 3);

  Browser closing = MakeBrowser("closing", false);
  EXPECT_TRUE(closing.Get("/public/").connectionClosed);
  EXPECT_EQ(closing.CurrentConnection(), nullptr);
  EXPECT_EQ(closing.Get("/public/").status, 200);
}

}  // namespace
}  // namespace talverin::host
