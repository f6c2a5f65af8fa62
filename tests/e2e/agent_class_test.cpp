// Orvintal's class construction, exports and class methods, in a process of its own for each
// scenario: agentclass.exe loads Orvintal.dll with DosLoadModule beside the object model and the
// shell's classes, and reports one "key value" line per fact.
#include "harness.h"

#include <map>
#include <unistd.h>

using e2e::SessionTest;

namespace {

class AgentClassTest : public SessionTest {
  protected:
    // Runs one scenario to its end; its lines as key → value.
    void SetUp() override {
        if (::access(e2e::guestExe("agentclass.exe").c_str(), X_OK) != 0)
            GTEST_SKIP() << "agentclass.exe is not built: the shell's classes (PMWP) are missing";
        SessionTest::SetUp();
    }

    std::map<std::string, std::string> run(const std::string &scenario) {
        auto program = session.run(e2e::guestExe("agentclass.exe"), {scenario});
        std::map<std::string, std::string> out;
        while (auto line = program->readLine(std::chrono::seconds(30))) {
            auto space = line->find(' ');
            out[line->substr(0, space)] = space == std::string::npos ? "" : line->substr(space + 1);
        }
        EXPECT_EQ(program->wait(std::chrono::seconds(30)), 0) << program->standardError();
        EXPECT_EQ(out["load"], "0") << "Orvintal.dll did not load";
        EXPECT_EQ(out["done"], "0") << "the scenario did not finish";
        return out;
    }
};

TEST_F(AgentClassTest, VersionsUpToOneOneAreAcceptedOthersRefusedWithTheTextAnd20079) {
    auto out = run("versions");
    const std::string refused =
        " errors 20079 text \"OrvintalNewClass: Error, bad version numbers.\\n\"";
    EXPECT_EQ(out["call:0,0"], "same errors - text \"\"");
    EXPECT_EQ(out["call:1,1"], "same errors - text \"\"");
    EXPECT_EQ(out["call:1,-1"], "same errors - text \"\"") << "a signed comparison";
    EXPECT_EQ(out["call:1,0"], "same errors - text \"\"");
    EXPECT_EQ(out["call:0,1"], "same errors - text \"\"");
    // Should the error routine return, the call goes on as if the versions had matched.
    EXPECT_EQ(out["call:1,2"], "same" + refused);
    EXPECT_EQ(out["call:2,0"], "same" + refused);
    EXPECT_EQ(out["name"], "Orvintal");
}

TEST_F(AgentClassTest, FirstCallMakesTheEnvironmentAndBuildsTheClassTree) {
    auto out = run("environment");
    EXPECT_EQ(out["manager_before"], "null");
    EXPECT_EQ(out["manager_after"], "set");
    EXPECT_EQ(out["errors"], "-");
    EXPECT_EQ(out["class"], "Orvintal");
    EXPECT_EQ(out["class_data"], "same") << "OrvintalClassData.classObject";
    EXPECT_EQ(out["parent"], "WPAbstract");
    EXPECT_EQ(out["metaclass"], "M_Orvintal");
    EXPECT_EQ(out["metaclass_data"], "same");
    EXPECT_EQ(out["metaclass_parent"], "M_WPAbstract");
    EXPECT_EQ(out["metaclass_metaclass"], "parents") << "M_Orvintal is of M_WPAbstract's class";
    EXPECT_EQ(out["version"], "1.1");
    EXPECT_EQ(out["instance_part"], "4") << "OrvintalData";
    EXPECT_EQ(out["registered"], "same") << "the class manager knows it";
    EXPECT_EQ(out["second"], "same errors - text \"\"") << "nothing asked of the object model";
    EXPECT_EQ(out["second_refused"],
              "same errors 20079 text \"OrvintalNewClass: Error, bad version numbers.\\n\"")
        << "the version test runs on every call";
}

TEST_F(AgentClassTest, MetaclassAloneFirstThenTheClassUsesIt) {
    auto out = run("metaclass");
    EXPECT_EQ(out["metaclass"], "M_Orvintal errors -");
    EXPECT_EQ(out["class_data"], "null") << "only the metaclass was built";
    EXPECT_EQ(out["metaclass_data"], "same");
    EXPECT_EQ(out["class"], "Orvintal errors -");
    EXPECT_EQ(out["class_metaclass"], "same");
    EXPECT_EQ(out["metaclass_data_after"], "same") << "the metaclass was not built again";
    EXPECT_EQ(out["metaclass_refused"],
              "same errors 20079 text \"M_OrvintalNewClass: Error, bad version numbers.\\n\"");
}

TEST_F(AgentClassTest, ExportsExactlyTheTableAndTheModuleEntry) {
    auto out = run("exports");
    for (const char *name :
         {"OrvintalClassData", "OrvintalCClassData", "M_OrvintalCClassData", "OrvintalNewClass",
          "M_OrvintalClassData", "M_OrvintalNewClass", "_DLL_InitTerm"})
        EXPECT_EQ(out[std::string("export:") + name], "0") << name;
    // The library's own printf, its globals and its procedures stay inside it.
    for (const char *name : {"hmodUs", "Msg", "HeapAlloc", "pHeap", "pCommData", "CommwinCreate",
                             "OrvintalsomCreateClass"})
        EXPECT_NE(out[std::string("export:") + name], "0") << name;
    EXPECT_EQ(out["printf"], "libc") << "the library's printf is its own";
}

TEST_F(AgentClassTest, NoEnvironmentGivesErrorAndNoClass) {
    auto out = run("noenv");
    EXPECT_EQ(out["errors"], "20149");
    EXPECT_EQ(out["class"], "null") << "nothing is built without a class manager";
    EXPECT_EQ(out["manager"], "null");
}

// Out of memory while the parent or the metaclass is built: the fatal error of each, and no class.
TEST_F(AgentClassTest, NoParentOrNoMetaclassGivesItsErrorAndNoClass) {
    struct Case {
        const char *scenario, *code, *metaclass;
    };
    for (const Case &c : {Case{"noparent", "20219", "null"}, Case{"nometa", "20229", "null"}}) {
        SCOPED_TRACE(c.scenario);
        auto out = run(c.scenario);
        std::string errors = "," + out["errors"] + ",";
        EXPECT_NE(errors.find(std::string(",") + c.code + ","), std::string::npos) << errors;
        EXPECT_EQ(out["class"], "null");
        EXPECT_EQ(out["class_data"], "null") << "nothing is built";
        EXPECT_EQ(out["metaclass_data"], c.metaclass);
    }
}

TEST_F(AgentClassTest, ClassMethodsAnswerTitleStyleAndIconFromTheLoadersModule) {
    auto out = run("classmethods");
    EXPECT_EQ(out["trace_before"], "0");
    EXPECT_EQ(out["icon_null"], "28 trace 2 text \"\"")
        << "no trace line before the level is raised; the level is raised all the same";
    EXPECT_EQ(out["icon"], "28 format 2 resid 1000 hmod loader rest untouched");
    EXPECT_NE(out["icon_trace"].find("orvintal.cpp\\\": "), std::string::npos) << out["icon_trace"];
    EXPECT_NE(out["icon_trace"].find(":\\tIn M_Orvintal:AgentCls_wpclsQueryIconData \\n\""),
              std::string::npos)
        << out["icon_trace"];
    EXPECT_EQ(out["title"], "\"ORVINTAL\" same");
    EXPECT_NE(out["title_trace"].find("In M_Orvintal:AgentCls_wpclsQueryTitle \\n"),
              std::string::npos);
    EXPECT_EQ(out["dragged_over"], "1048577 parent 0")
        << "0x00100001, drop as a copy, whatever the parent answered";
    EXPECT_EQ(out["style"].substr(0, 1), "1") << "the parent's style with 0x90: " << out["style"];
}

} // namespace
