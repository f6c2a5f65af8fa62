// The shell's saved state and setup strings, without a session: what the state file must look
// like to be believed, that every byte of a string survives it, and where setup strings end.
#include "../pmwp/setup.h"
#include "../wpshell/store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using nlohmann::json;

json goodState() {
    return json::parse(R"({"format":"wpshell-state","version":1,
        "next":{"abstract":3,"filesystem":2},
        "classes":[{"name":"Orvintal","module":"C:\\APP\\ORVINTAL.DLL"}],
        "objects":[
          {"handle":196609,"class":"WPDesktop","path":"/tmp/Desktop","values":{}},
          {"handle":131073,"class":"Orvintal","folder":196609,
           "values":{"WPObject":{"1":"Agent","2":"<OrvintalObject>"}}}]})");
}

TEST(SavedState, AGoodStateReadsBackAsWritten) {
    std::string problem;
    auto state = wpsh::fromJson(goodState(), &problem);
    ASSERT_TRUE(state) << problem;
    EXPECT_EQ(state->nextAbstract, 3u);
    ASSERT_EQ(state->objects.size(), 2u);
    EXPECT_TRUE(state->objects[0].fileSystem());
    EXPECT_EQ(state->objects[1].folder, 196609u);
    EXPECT_EQ(state->objects[1].values.at("WPObject").at(2), "<OrvintalObject>");
    auto again = wpsh::fromJson(wpsh::toJson(*state), &problem);
    ASSERT_TRUE(again) << problem;
    EXPECT_EQ(wpsh::toJson(*again), wpsh::toJson(*state));
}

TEST(SavedState, EveryByteOfATitleSurvives) {
    wpsh::State s;
    wpsh::SavedObject o;
    o.handle = 0x20001;
    o.className = "WPProgram";
    o.folder = 0x30001;
    std::string all;
    for (int c = 1; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    o.values["WPObject"][1] = all;
    o.values["WPObject"][2] = "\xff"
                              "Drag Agent";
    s.objects.push_back(o);
    std::string text = wpsh::toJson(s).dump();
    std::string problem;
    auto back = wpsh::fromJson(json::parse(text), &problem);
    ASSERT_TRUE(back) << problem;
    EXPECT_EQ(back->objects[0].values["WPObject"][1], all);
    EXPECT_EQ(back->objects[0].values["WPObject"][2], "\xff"
                                                      "Drag Agent");
    EXPECT_FALSE(wpsh::textToBytes("\xe2\x82\xac")) << "U+20AC is no byte";
    EXPECT_FALSE(wpsh::textToBytes("\xc3")) << "a cut character";
}

TEST(SavedState, AnythingElseIsNoState) {
    struct Row {
        const char *what;
        std::function<void(json &)> damage;
    } rows[] = {
        {"another format", [](json &j) { j["format"] = "something"; }},
        {"another version", [](json &j) { j["version"] = 2; }},
        {"counter out of range", [](json &j) { j["next"]["abstract"] = 70000; }},
        {"counter missing", [](json &j) { j["next"].erase("filesystem"); }},
        {"classes not a list", [](json &j) { j["classes"] = "Orvintal"; }},
        {"class without module", [](json &j) { j["classes"][0].erase("module"); }},
        {"class twice", [](json &j) { j["classes"].push_back(j["classes"][0]); }},
        {"handle not a shell handle", [](json &j) { j["objects"][1]["handle"] = 0x40001; }},
        {"handle negative", [](json &j) { j["objects"][1]["handle"] = -1; }},
        {"handle twice", [](json &j) { j["objects"][1]["handle"] = 196609; }},
        {"file without path", [](json &j) { j["objects"][0].erase("path"); }},
        {"relative path", [](json &j) { j["objects"][0]["path"] = "Desktop"; }},
        {"abstract without folder", [](json &j) { j["objects"][1].erase("folder"); }},
        {"no class", [](json &j) { j["objects"][1]["class"] = ""; }},
        {"value key not a number",
         [](json &j) { j["objects"][1]["values"]["WPObject"]["x"] = ""; }},
        {"value not text", [](json &j) { j["objects"][1]["values"]["WPObject"]["1"] = 5; }},
        {"values not an object", [](json &j) { j["objects"][1]["values"] = json::array(); }},
    };
    for (const Row &row : rows) {
        json j = goodState();
        row.damage(j);
        std::string problem;
        EXPECT_FALSE(wpsh::fromJson(j, &problem)) << row.what;
        EXPECT_FALSE(problem.empty()) << row.what;
    }
}

TEST(SavedState, SavingReplacesTheFileWholeAndACorruptOneIsPutAside) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/wps-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    wpsh::Store store(dir);
    EXPECT_TRUE(store.load().objects.empty()) << "no file: an empty state";
    std::string problem;
    auto state = wpsh::fromJson(goodState(), &problem);
    ASSERT_TRUE(store.save(*state));
    EXPECT_FALSE(fs::exists(dir + "/state.json.new"));
    EXPECT_EQ(store.load().objects.size(), 2u);

    std::ofstream(dir + "/state.json", std::ios::trunc) << "{ not json";
    EXPECT_TRUE(store.load().objects.empty());
    int aside = 0;
    for (const auto &e : fs::directory_iterator(dir))
        aside += e.path().filename().string().rfind("state.json.corrupt-", 0) == 0;
    EXPECT_EQ(aside, 1);
    EXPECT_FALSE(fs::exists(dir + "/state.json"));
    fs::remove_all(dir);
}

TEST(SetupStrings, PairsValuesAndTheLongestValue) {
    auto s = wps::Setup::parse("OBJECTID=<A>;;TITLE=x=y;NOEQUALS;=novalue;title=last;EMPTY=");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->pairs().size(), 4u);
    EXPECT_EQ(*s->find("OBJECTID"), "<A>");
    EXPECT_EQ(*s->find("Title"), "last") << "keys compare without case; the last one counts";
    EXPECT_EQ(*s->find("EMPTY"), "");
    EXPECT_EQ(s->find("NOEQUALS"), nullptr);
    EXPECT_EQ(s->pairs()[1].value, "x=y") << "only the first = separates";

    EXPECT_TRUE(wps::Setup::parse("EXENAME=" + std::string(259, 'a')));
    std::string problem;
    EXPECT_FALSE(wps::Setup::parse("TITLE=ok;EXENAME=" + std::string(260, 'a'), &problem));
    EXPECT_NE(problem.find("EXENAME"), std::string::npos);
    EXPECT_TRUE(wps::Setup::parse(""));
    EXPECT_EQ(wps::titleFromSetup("Drag^Agent^"), "Drag\nAgent\n");
}

} // namespace
