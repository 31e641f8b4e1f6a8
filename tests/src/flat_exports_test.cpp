// Tests of the flat exports, looked up by their undecorated names in the
// built library as a caller that loads it by name would: each must answer
// exactly what its DBPreferences namesake answers, through the caller's
// status object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "DMTavlin/dbpreferences.h"
#include "DMTavlin/dmtavlin_flat.h"
#include "Util/platform.h"
#include "service_support.h"

namespace {

using service::List;
using service::S;
using service::Sorted;
using service::StoredValue;
using service::T;

// The built library, opened by path as a caller that loads it by name
// would: DMTAVLIN_LIB_DIR names the build's folder of libraries (the DLLs'
// folder on Windows). Without it (a test program started by hand) the copy
// this program was linked with is taken by its file name.
class Library {
public:
    // A constructor cannot use the fatal ASSERT macros, which need a function returning void, so a
    // failed open is recorded with ADD_FAILURE and the object lives on with a null handle_.
    Library() {
        const std::string file = Util::platform::SharedLibraryFileName("DMTavlin");
        std::string dir, error;
        // A variable that is set but empty counts as unset. Then the bare file name goes to
        // OpenLibrary, with no folder in front of it.
        const std::string path =
            Util::platform::GetEnvironment("DMTAVLIN_LIB_DIR", &dir) && !dir.empty()
                ? Util::platform::JoinPath(dir, file)
                : file;
        handle_ = Util::platform::OpenLibrary(path, &error);
        if (handle_ == nullptr) ADD_FAILURE() << error;
    }
    ~Library() {
        if (handle_ != nullptr) Util::platform::CloseLibrary(handle_);
    }
    // The destructor closes handle_, so a copy would close the same handle a second time.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Fn must be the pointer type that matches the export's real signature, since nothing checks
    // the cast. A missing symbol records a failure and yields null. With no open library the null
    // comes back without a further message, because the constructor has already reported the
    // cause.
    template <class Fn>
    Fn Find(const char* name) const {
        if (handle_ == nullptr) return nullptr;
        std::string error;
        void* symbol = Util::platform::FindSymbol(handle_, name, &error);
        if (symbol == nullptr) ADD_FAILURE() << error;
        return reinterpret_cast<Fn>(symbol);
    }

private:
    void* handle_ = nullptr;
};

// A status that already carries a failure, as a caller's reused object might.
Util::Status EarlierFailure() {
    // The code, the message and the attribute are all filled in, so an export that leaves any part
    // of the caller's status untouched shows up when the result is compared with a fresh one.
    Util::Status status(-1234, "earlier failure");
    status.SetAttribute("DMExtendedError", -99);
    return status;
}

// Compares the code, the message and the attributes of two statuses. Attributes are matched by
// position, so the same set in another order counts as a difference.
void ExpectSame(const Util::Status& flat, const Util::Status& direct) {
    EXPECT_EQ(flat.GetStatusCode(), direct.GetStatusCode());
    // EXPECT_STREQ treats a null pointer and an empty string as different. Both are mapped to ""
    // here, so having no message and having an empty one compare as equal.
    EXPECT_STREQ(flat.GetMessage() != nullptr ? flat.GetMessage() : "",
                 direct.GetMessage() != nullptr ? direct.GetMessage() : "");
    // The loop below indexes both lists by the size of the first, so unequal sizes must stop here.
    // The ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(flat.GetAttributes().size(), direct.GetAttributes().size());
    for (std::size_t i = 0; i < flat.GetAttributes().size(); ++i) {
        EXPECT_EQ(flat.GetAttributes()[i].name, direct.GetAttributes()[i].name);
        EXPECT_EQ(flat.GetAttributes()[i].number, direct.GetAttributes()[i].number);
    }
}

// Seeds one single value and one list before each test body. GoogleTest skips the body when an
// ASSERT in SetUp fails, so the tests can rely on these entries being there.
class FlatExportsTest : public service::ServiceTest {
protected:
    void SetUp() override {
        // STORED gets a different text for each owner: "co" for the company, "me" for the current
        // user and "bob" for the user Bob. A read that went to the wrong owner would therefore
        // return a visibly different value.
        ASSERT_TRUE(DBPreferences::SetCompanyDBPreference(T("STORED"), T("co")).Succeeded());
        ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("STORED"), T("me")).Succeeded());
        ASSERT_TRUE(
            DBPreferences::SetDBPreferenceForUser(T("STORED"), T("bob"), T("Bob")).Succeeded());
        ASSERT_TRUE(
            DBPreferences::SetCompanyDBPreference(T("LISTED"), List({"c1", "c2"})).Succeeded());
        ASSERT_TRUE(DBPreferences::SetUserDBPreference(T("LISTED"), List({"u1"})).Succeeded());
    }

    // GoogleTest builds a new fixture object for each test, so the library is opened before SetUp
    // runs and closed after TearDown. Pointers obtained from Find must not be used beyond that.
    Library library_;
};

TEST_F(FlatExportsTest, EveryExportIsFoundByItsPlainName) {
    // Find is instantiated with void*, so only the presence of each symbol is checked here and
    // none is called.
    for (const char* name :
         {"GetCompanyDBPreference", "GetCompanyDBPreferenceArray", "GetUserDBPreference",
          "GetUserDBPreferenceArray", "SetCompanyDBPreference", "SetCompanyDBPreferenceArray",
          "SetUserDBPreference", "SetUserDBPreferenceArray", "GetDBPreferenceForUser",
          "SetDBPreferenceForUser", "DeleteAllDBPreferenceForUser"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(library_.Find<void*>(name), nullptr);
    }
}

std::string Filler(std::size_t n) {
    return std::string(n, 'v');
}

TEST_F(FlatExportsTest, SingleValueReadsAnswerWhatTheirNamesakesAnswer) {
    // Pairs an export with the direct call it must match. A null userName also selects the call
    // shape: three arguments without a user, four with one.
    struct Case {
        const char* symbol;
        const char* userName;  // the named-user export's fourth argument
        std::function<Util::Status(const std::string&, Util::TString<>&)> direct;
    };
    const Case kCases[] = {
        {"GetCompanyDBPreference", nullptr,
         [](const std::string& n, Util::TString<>& v) {
             return DBPreferences::GetCompanyDBPreference(T(n), v);
         }},
        {"GetUserDBPreference", nullptr,
         [](const std::string& n, Util::TString<>& v) {
             return DBPreferences::GetUserDBPreference(T(n), v);
         }},
        {"GetDBPreferenceForUser", "Bob",
         [](const std::string& n, Util::TString<>& v) {
             return DBPreferences::GetDBPreferenceForUser(T(n), v, T("Bob"));
         }},
    };
    for (const Case& c : kCases) {
        // Found, found through another case, a single read of a list, missing.
        for (const char* name : {"STORED", "stored", "LISTED", "MISSING"}) {
            SCOPED_TRACE(std::string(c.symbol) + " " + name);
            // Both outputs start with the same text, so the comparison also covers a read that
            // finds nothing: leaving "keep" in place or clearing it must happen on both sides
            // alike.
            Util::TString<> directValue = T("keep");
            const Util::Status direct = c.direct(name, directValue);

            Util::Status status = EarlierFailure();
            Util::TString<> value = T("keep");
            const Util::TString<> flatName = T(name);
            // The two branches cast the symbol to different function types, so a row for an export
            // that takes a user must have userName set.
            if (c.userName != nullptr) {
                const Util::TString<> user = T(c.userName);
                library_.Find<GetDBPreferenceForUserFn>(c.symbol)(status, flatName, value, user);
                // The name and the user are held in local variables rather than passed as
                // temporaries, so that they can be checked for changes after the call.
                EXPECT_EQ(S(user), c.userName);
            } else {
                library_.Find<GetDBPreferenceFn>(c.symbol)(status, flatName, value);
            }
            ExpectSame(status, direct);
            EXPECT_EQ(S(value), S(directValue));
            EXPECT_EQ(S(flatName), name);
        }
    }
}

TEST_F(FlatExportsTest, ListReadsAnswerWhatTheirNamesakesAnswer) {
    struct Case {
        const char* symbol;
        std::function<Util::Status(const std::string&, std::vector<Util::TString<>>&)> direct;
    };
    const Case kCases[] = {
        {"GetCompanyDBPreferenceArray",
         [](const std::string& n, std::vector<Util::TString<>>& v) {
             return DBPreferences::GetCompanyDBPreference(T(n), v);
         }},
        {"GetUserDBPreferenceArray",
         [](const std::string& n, std::vector<Util::TString<>>& v) {
             return DBPreferences::GetUserDBPreference(T(n), v);
         }},
    };
    for (const Case& c : kCases) {
        for (const char* name : {"LISTED", "listed", "STORED", "MISSING"}) {
            SCOPED_TRACE(std::string(c.symbol) + " " + name);
            // The starting entry shows whether old contents are replaced or kept. If one side
            // appended and the other replaced, LISTED for the company would give "stale", "c1",
            // "c2" against "c1", "c2".
            std::vector<Util::TString<>> directValues = List({"stale"});
            const Util::Status direct = c.direct(name, directValues);

            Util::Status status = EarlierFailure();
            std::vector<Util::TString<>> values = List({"stale"});
            library_.Find<GetDBPreferenceArrayFn>(c.symbol)(status, T(name), values);
            ExpectSame(status, direct);
            // Both sides are sorted first, so the order in which a list read returns its entries
            // is not part of this check.
            EXPECT_EQ(Sorted(values), Sorted(directValues));
        }
    }
}

TEST_F(FlatExportsTest, SingleValueWritesStoreWhatTheirNamesakesStore) {
    struct Case {
        const char* symbol;
        const char* userName;
        std::function<Util::Status(const std::string&, const Util::TString<>&)> direct;
    };
    const Case kCases[] = {
        {"SetCompanyDBPreference", nullptr,
         [](const std::string& n, const Util::TString<>& v) {
             return DBPreferences::SetCompanyDBPreference(T(n), v);
         }},
        {"SetUserDBPreference", nullptr,
         [](const std::string& n, const Util::TString<>& v) {
             return DBPreferences::SetUserDBPreference(T(n), v);
         }},
        {"SetDBPreferenceForUser", "Bob",
         [](const std::string& n, const Util::TString<>& v) {
             return DBPreferences::SetDBPreferenceForUser(T(n), v, T("Bob"));
         }},
    };
    // Counts across all cases, so each write gets an unused name. The three texts for
    // SetCompanyDBPreference take 0 to 2, and the 32000-character text for SetUserDBPreference is
    // written to DIRECT.5 and FLAT.5.
    int n = 0;
    for (const Case& c : kCases) {
        // An ordinary text, an empty one and a very long one. The test does not say which of them
        // succeed, only that both routes end with the same status and the same stored data.
        for (const std::string& text : {std::string("new"), std::string(), Filler(32000)}) {
            SCOPED_TRACE(std::string(c.symbol) + " of " + std::to_string(text.size()));
            const std::string suffix = std::to_string(n++);
            const Util::Status direct = c.direct("DIRECT." + suffix, T(text));

            Util::Status status = EarlierFailure();
            const Util::TString<> value = T(text);
            if (c.userName != nullptr) {
                library_.Find<SetDBPreferenceForUserFn>(c.symbol)(status, T("FLAT." + suffix),
                                                                  value, T(c.userName));
            } else {
                library_.Find<SetDBPreferenceFn>(c.symbol)(status, T("FLAT." + suffix), value);
            }
            ExpectSame(status, direct);
            // The direct and the flat write use separate names, so neither can hide what the other
            // stored. The rows are then compared by content under the two names.
            EXPECT_EQ(stored_.Values("FLAT." + suffix), stored_.Values("DIRECT." + suffix));
            EXPECT_EQ(stored_.Definitions("FLAT." + suffix),
                      stored_.Definitions("DIRECT." + suffix));
        }
    }
}

TEST_F(FlatExportsTest, ListWritesStoreWhatTheirNamesakesStore) {
    struct Case {
        const char* symbol;
        std::function<Util::Status(const std::string&, const std::vector<Util::TString<>>&)> direct;
    };
    const Case kCases[] = {
        {"SetCompanyDBPreferenceArray",
         [](const std::string& n, const std::vector<Util::TString<>>& v) {
             return DBPreferences::SetCompanyDBPreference(T(n), v);
         }},
        {"SetUserDBPreferenceArray",
         [](const std::string& n, const std::vector<Util::TString<>>& v) {
             return DBPreferences::SetUserDBPreference(T(n), v);
         }},
    };
    // A blank entry between two others, an empty list, and a short entry followed by a very long
    // one. Should the long entry be refused, the comparison also covers what becomes of "fits" and
    // of the older entries.
    const std::vector<std::vector<std::string>> kLists = {
        {"n1", "", "n3"}, {}, {"fits", Filler(32000)}};
    int n = 0;
    for (const Case& c : kCases) {
        for (const std::vector<std::string>& list : kLists) {
            SCOPED_TRACE(std::string(c.symbol) + " of " + std::to_string(list.size()));
            const std::string suffix = std::to_string(n++);
            // Over an older list, so that the replacement shows.
            ASSERT_TRUE(c.direct("DIRECT." + suffix, List({"old1", "old2"})).Succeeded());
            // Both names are seeded through the direct call, so they start out equal and only the
            // final write differs in its route.
            ASSERT_TRUE(c.direct("FLAT." + suffix, List({"old1", "old2"})).Succeeded());
            const Util::Status direct = c.direct("DIRECT." + suffix, List(list));

            Util::Status status = EarlierFailure();
            library_.Find<SetDBPreferenceArrayFn>(c.symbol)(status, T("FLAT." + suffix),
                                                            List(list));
            ExpectSame(status, direct);
            EXPECT_EQ(stored_.Values("FLAT." + suffix), stored_.Values("DIRECT." + suffix));
        }
    }
}

// The value was stored for "Bob" and is purged as "BOB", so the user must be matched without
// regard to case.
TEST_F(FlatExportsTest, ThePurgeFoundByNameRemovesThatUsersValues) {
    auto purge = library_.Find<DeleteAllDBPreferenceForUserFn>("DeleteAllDBPreferenceForUser");
    ASSERT_NE(purge, nullptr);
    // The purge takes no status object, so its messages are watched through this capture, which
    // has to exist before the call.
    dmtest::DiagnosticCapture capture;
    purge(T("BOB"));
    // The company row, which has no user, and the current user's row must survive; only Bob's row
    // goes.
    EXPECT_EQ(stored_.Values("STORED"),
              (std::vector<StoredValue>{{std::nullopt, "co"}, {"alice", "me"}}));
    EXPECT_TRUE(capture.OfKind(Util::Diagnostic::Kind::kMessage).empty());
}

TEST_F(FlatExportsTest, WithNoFileOpenEveryExportAnswersTheGenericFailure) {
    // The file is closed here and not earlier, because SetUp needs it open to store its values.
    DBMgr::DBManager::CloseCompanyFile();
    const std::int32_t failed = service::FailedCode();
    // These two outputs are shared by reference among all the read cases and never reset, so one
    // check after the loop shows that no read changed them.
    Util::TString<> value = T("keep");
    std::vector<Util::TString<>> values = List({"keep"});
    // Wraps exports of different signatures in one shape that takes only the status, so a single
    // loop can run them all.
    struct Case {
        const char* symbol;
        std::function<void(Util::Status&)> call;
    };
    const Case kCases[] = {
        {"GetCompanyDBPreference",
         [&](Util::Status& s) {
             library_.Find<GetDBPreferenceFn>("GetCompanyDBPreference")(s, T("STORED"), value);
         }},
        {"GetUserDBPreference",
         [&](Util::Status& s) {
             library_.Find<GetDBPreferenceFn>("GetUserDBPreference")(s, T("STORED"), value);
         }},
        {"GetCompanyDBPreferenceArray",
         [&](Util::Status& s) {
             library_.Find<GetDBPreferenceArrayFn>("GetCompanyDBPreferenceArray")(s, T("LISTED"),
                                                                                  values);
         }},
        {"GetUserDBPreferenceArray",
         [&](Util::Status& s) {
             library_.Find<GetDBPreferenceArrayFn>("GetUserDBPreferenceArray")(s, T("LISTED"),
                                                                               values);
         }},
        {"SetCompanyDBPreference",
         [&](Util::Status& s) {
             library_.Find<SetDBPreferenceFn>("SetCompanyDBPreference")(s, T("STORED"), T("x"));
         }},
        {"SetUserDBPreference",
         [&](Util::Status& s) {
             library_.Find<SetDBPreferenceFn>("SetUserDBPreference")(s, T("STORED"), T("x"));
         }},
        {"SetCompanyDBPreferenceArray",
         [&](Util::Status& s) {
             library_.Find<SetDBPreferenceArrayFn>("SetCompanyDBPreferenceArray")(s, T("LISTED"),
                                                                                  List({"x"}));
         }},
        {"SetUserDBPreferenceArray",
         [&](Util::Status& s) {
             library_.Find<SetDBPreferenceArrayFn>("SetUserDBPreferenceArray")(s, T("LISTED"),
                                                                               List({"x"}));
         }},
        {"GetDBPreferenceForUser",
         [&](Util::Status& s) {
             library_.Find<GetDBPreferenceForUserFn>("GetDBPreferenceForUser")(s, T("STORED"),
                                                                               value, T("Bob"));
         }},
        {"SetDBPreferenceForUser",
         [&](Util::Status& s) {
             library_.Find<SetDBPreferenceForUserFn>("SetDBPreferenceForUser")(s, T("STORED"),
                                                                               T("x"), T("Bob"));
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.symbol);
        Util::Status status = EarlierFailure();
        c.call(status);
        EXPECT_EQ(status.GetStatusCode(), failed);
        // EarlierFailure put this attribute on the status, so its absence shows that the old
        // details were dropped and not just the code overwritten.
        EXPECT_EQ(status.FindAttribute("DMExtendedError"), nullptr);
    }
    EXPECT_EQ(S(value), "keep");
    EXPECT_EQ(Sorted(values), std::vector<std::string>{"keep"});
}

}  // namespace
