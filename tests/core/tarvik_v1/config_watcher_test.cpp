// The configuration watcher: devices from the configuration, and each tag model compared with
// the previous one in its two phases.
#include <gtest/gtest.h>

#include "logger/capture.hpp"
#include "runtime/runtime.hpp"
#include "tarvik_v1/config_watcher.hpp"

namespace morvane::tarvik_v1 {
namespace {

device::DeviceConfig device_config(bool enabled, std::string ip = "10.0.0.1") {
  device::DeviceConfig c;
  c.enabled = enabled;
  c.connection = {"ControlLogix", std::move(ip), 44818, "1,0"};
  c.block_size = 10;
  c.timeout = 1000;
  c.retries = 1;
  return c;
}

tag::TagConfig tag_config(std::string device, std::string name = "N", std::uint64_t rate = 500) {
  return tag::TagConfig{std::move(device), std::move(name), "int32", rate, "single", std::nullopt};
}

using Model = std::vector<std::pair<std::string, tag::TagConfig>>;

std::vector<std::string> paths(const std::vector<ModelTag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t.path);
  return out;
}

ConfigWatcher watcher() {
  return new_config_watcher({{"on", device_config(true)}, {"off", device_config(false)}});
}

TEST(ConfigWatcher, CreatesDevicesKeepingDisabledOnesAndLeavingOutBadOnes) {
  log::ScopedCapture cap;
  auto devices = create_devices({{"on", device_config(true)}, {"off", device_config(false)},
                                 {"bad", device_config(true, "300.1.1.1")}});
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_TRUE(devices.at("on")->enabled);
  EXPECT_FALSE(devices.at("off")->enabled);
  EXPECT_EQ(cap.count("Creating device"), 3u);
  auto evs = cap.events();
  bool disabled = false, unable = false;
  for (const auto& e : evs) {
    if (e.message == "Disabled device") disabled = e.field("device") == "off" && e.level == log::Level::Warn;
    if (e.message == "Unable to create device")
      unable = e.field("name") == "bad" && e.field("err") == "invalid IPv4 address syntax" && e.level == log::Level::Warn;
  }
  EXPECT_TRUE(disabled);
  EXPECT_TRUE(unable);
}

// Each case applies `first`, then `second`, and looks at what the second produced.
TEST(ConfigWatcher, ClassifiesEachModelAgainstThePrevious) {
  struct Case {
    const char* what;
    Model first, second;
    std::vector<std::string> created, removed, updated;
    std::vector<std::string> tags_after;  // the watcher's paths afterwards
  } cases[] = {
      {"first model: everything on an enabled device is created",
       {},
       {{"a", tag_config("on")}, {"b", tag_config("on")}, {"c", tag_config("off")}},
       {"a", "b"}, {}, {}, {"a", "b"}},
      {"the same model again: every tag is updated",
       {{"a", tag_config("on")}, {"b", tag_config("on")}},
       {{"a", tag_config("on")}, {"b", tag_config("on")}},
       {}, {}, {"a", "b"}, {"a", "b"}},
      {"a dropped tag is removed",
       {{"a", tag_config("on")}, {"b", tag_config("on")}},
       {{"a", tag_config("on")}},
       {}, {"b"}, {"a"}, {"a"}},
      {"a tag moved to a disabled device is removed and still known",
       {{"a", tag_config("on")}},
       {{"a", tag_config("off")}},
       {}, {"a"}, {}, {"a"}},
      {"a known tag naming a missing device is neither removed nor updated",
       {{"a", tag_config("on")}},
       {{"a", tag_config("nowhere")}},
       {}, {}, {}, {"a"}},
      {"two entries with one path: created, then updated",
       {},
       {{"a", tag_config("on", "X")}, {"a", tag_config("on", "Y")}},
       {"a"}, {}, {"a"}, {"a"}},
      {"an empty model removes every known tag",
       {{"a", tag_config("on")}, {"b", tag_config("on")}},
       {},
       {}, {"a", "b"}, {}, {}},
      {"paths and device names are case-sensitive",
       {{"a", tag_config("on")}},
       {{"A", tag_config("on")}, {"b", tag_config("ON")}},
       {"A"}, {"a"}, {}, {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = watcher();
    apply_tag_model(w, c.first);
    auto got = apply_tag_model(w, c.second);
    EXPECT_EQ(paths(got.created), c.created);
    EXPECT_EQ(paths(got.removed), c.removed);
    EXPECT_EQ(paths(got.updated_old), c.updated);
    EXPECT_EQ(paths(got.updated_new), c.updated);
    std::vector<std::string> after;
    for (const auto& [p, cfg] : w.tags) after.push_back(p);
    EXPECT_EQ(after, c.tags_after);
  }
}

TEST(ConfigWatcher, UpdatesCarryTheOldAndNewVersionsAndRemovalsTheLastOne) {
  auto w = watcher();
  apply_tag_model(w, {{"a", tag_config("on", "Old")}, {"b", tag_config("on", "B")}});
  auto got = apply_tag_model(w, {{"a", tag_config("on", "New")}});
  ASSERT_EQ(got.updated_old.size(), 1u);
  EXPECT_EQ(got.updated_old[0].config.variable_name, "Old");
  EXPECT_EQ(got.updated_new[0].config.variable_name, "New");
  EXPECT_EQ(got.updated_new[0].device, w.devices.at("on"));
  ASSERT_EQ(got.removed.size(), 1u);
  EXPECT_EQ(got.removed[0].config.variable_name, "B");
  EXPECT_EQ(w.tags.at("a").variable_name, "New");
}

TEST(ConfigWatcher, LogsSkippedAndDisabledTags) {
  log::ScopedCapture cap;
  auto w = watcher();
  apply_tag_model(w, {{"a", tag_config("off")}, {"b", tag_config("nowhere")}, {"c", tag_config("on")}});
  apply_tag_model(w, {{"c", tag_config("off")}});
  auto evs = cap.events();
  auto find = [&](std::string_view text) -> const log::CapturedEvent* {
    for (const auto& e : evs)
      if (e.message == text) return &e;
    return nullptr;
  };
  auto* prevented = find("Device data collection disabled, creation prevented");
  ASSERT_TRUE(prevented);
  EXPECT_EQ(prevented->field("tag"), "a");
  EXPECT_EQ(prevented->field("device"), "off");
  auto* missing = find("Config reload error Device not found nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->level, log::Level::Warn);
  EXPECT_EQ(missing->field("tag"), "b");
  auto* instead = find("Device data collection disabled, removed instead updated");
  ASSERT_TRUE(instead);
  EXPECT_EQ(instead->field("tag"), "c");
}

// What no component will serve gets named once per model, so it can be told BAD_CONFIG_ERROR;
// a known tag whose new device is missing goes on with its previous version and is not named.
TEST(ConfigWatcher, NamesTheTagsNoComponentWillServe) {
  auto w = watcher();
  auto bad_type = tag_config("on", "T");
  bad_type.type = "int99";
  auto bad_shape = tag_config("on", "S");
  bad_shape.struct_type = "array";
  apply_tag_model(w, {{"known", tag_config("on")}, {"moved", tag_config("on")}});
  auto got = apply_tag_model(w, {{"ok", tag_config("on")},
                                 {"no_device", tag_config("nowhere")},
                                 {"disabled", tag_config("off")},
                                 {"rate_0", tag_config("on", "R", 0)},
                                 {"refused_name", tag_config("on", "A&name=B")},
                                 {"control_in_name", tag_config("on", "A\nB")},
                                 {"bad_type", bad_type},
                                 {"bad_shape", bad_shape},
                                 {"known", tag_config("nowhere")},
                                 {"moved", tag_config("off")}});
  EXPECT_EQ(got.unservable, (std::vector<std::string>{"no_device", "disabled", "rate_0", "refused_name",
                                                      "control_in_name", "bad_type", "bad_shape", "moved"}));
  // Refused configurations still reach the components, which log their own refusals.
  EXPECT_EQ(paths(got.created), (std::vector<std::string>{"ok", "rate_0", "refused_name", "control_in_name",
                                                          "bad_type", "bad_shape"}));
  // Once servable, a tag is no longer named.
  auto fixed = apply_tag_model(w, {{"rate_0", tag_config("on", "R", 500)}, {"disabled", tag_config("on")}});
  EXPECT_TRUE(fixed.unservable.empty());
}

host::TagModelEntry entry(std::string path, std::optional<schema::Value> extension) {
  host::TagModelEntry e;
  e.full_path = std::move(path);
  e.extension = std::move(extension);
  return e;
}

schema::Value extension(const char* device) {
  return schema::Value(schema::Object{{"device", schema::Value(device)},
                                      {"variableName", schema::Value("N")},
                                      {"type", schema::Value("int32")},
                                      {"rate", schema::Value(std::int16_t{500})},
                                      {"structType", schema::Value("single")}});
}

TEST(ConfigWatcher, ReceivesAModelAsOneReloadOrRejectsItWhole) {
  rt::Runtime runtime(1);
  auto w = watcher();
  auto [tx, rx] = rt::channel<ConfigReload>(100);
  log::ScopedCapture cap;

  // The second entry has no configuration: nothing of the model is applied.
  bool accepted = runtime.block_on(receive_tag_model(w, {entry("a", extension("on")), entry("b", std::nullopt)}, tx));
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(cap.contains("Bad config Bad config Source missing"));
  EXPECT_TRUE(w.tags.empty());
  EXPECT_FALSE(rx.try_recv());

  // A configuration that does not read is rejected with the codec's text.
  cap.clear();
  accepted = runtime.block_on(receive_tag_model(w, {entry("a", schema::Value("text"))}, tx));
  EXPECT_FALSE(accepted);
  auto evs = cap.events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().message.value_or("").rfind("Bad config Bad config ", 0), 0u) << evs.back().text;
  EXPECT_FALSE(rx.try_recv());

  cap.clear();
  accepted = runtime.block_on(receive_tag_model(w, {entry("a", extension("on")), entry("b", extension("on"))}, tx));
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(cap.contains("Received config."));
  EXPECT_TRUE(cap.contains("Created: 2, removed: 0 and updated: 0 from last config."));
  auto reload = rx.try_recv();
  ASSERT_TRUE(reload);
  EXPECT_EQ(paths(*reload->created), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(reload->removed->empty() && reload->updated_old->empty() && reload->updated_new->empty());

  // The same model again: counted as updated, as the node's users read the line.
  cap.clear();
  runtime.block_on(receive_tag_model(w, {entry("a", extension("on")), entry("b", extension("on"))}, tx));
  EXPECT_TRUE(cap.contains("Created: 0, removed: 0 and updated: 2 from last config."));
  ASSERT_TRUE(rx.try_recv());

  // An empty model with nothing known still makes one (empty) reload.
  auto fresh = watcher();
  runtime.block_on(receive_tag_model(fresh, {}, tx));
  auto empty = rx.try_recv();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->created->empty() && empty->removed->empty());

  // An entry whose extension could not be read (nested too deep) rejects the model like any
  // unreadable entry, and the warning names it.
  cap.clear();
  auto deep = entry("deep", std::nullopt);
  deep.unreadable_extension = "Deserialization error: nesting deeper than 128 levels";
  EXPECT_FALSE(runtime.block_on(receive_tag_model(w, {entry("a", extension("on")), deep}, tx)));
  auto rejected = cap.events();
  ASSERT_FALSE(rejected.empty());
  EXPECT_EQ(rejected.back().message, "Bad config Bad config Deserialization error: nesting deeper than 128 levels");
  EXPECT_EQ(rejected.back().level, log::Level::Warn);
  EXPECT_EQ(rejected.back().field("tag"), "deep");
  EXPECT_FALSE(rx.try_recv());

  // A closed fan-out drops the reload without a word and the model still counts.
  { auto gone = std::move(rx); }
  EXPECT_TRUE(runtime.block_on(receive_tag_model(fresh, {entry("c", extension("on"))}, tx)));
  EXPECT_EQ(fresh.tags.count("c"), 1u);
}

TEST(ConfigWatcher, SendsOneBadConfigUpdatePerUnservableTagAfterTheReload) {
  rt::Runtime runtime(1);
  auto w = watcher();
  auto [tx, rx] = rt::channel<ConfigReload>(100);
  auto [utx, urx] = rt::channel<read_request::TagUpdate>(100);
  const read_request::UpdateSink sink(std::move(utx), rt::JoinHandle<void>{});
  auto zero = extension("on");
  zero.get<schema::Object>().insert_or_assign("rate", schema::Value(std::int8_t{0}));

  EXPECT_TRUE(runtime.block_on(receive_tag_model(
      w, {entry("a", extension("on")), entry("off", extension("off")), entry("gone", extension("nowhere")),
          entry("zero", zero)},
      tx, &sink)));
  ASSERT_TRUE(rx.try_recv());
  std::vector<std::string> bad;
  while (auto u = urx.try_recv()) {
    EXPECT_EQ(u->update, (read_request::ReadUpdate{std::nullopt, host::TagQuality{host::TagQuality::BAD_CONFIG_ERROR},
                                                   std::nullopt}));
    bad.push_back(u->path());
  }
  EXPECT_EQ(bad, (std::vector<std::string>{"off", "gone", "zero"}));

  // A rejected model sends nothing.
  EXPECT_FALSE(runtime.block_on(receive_tag_model(w, {entry("off", std::nullopt)}, tx, &sink)));
  EXPECT_FALSE(urx.try_recv());
}

}  // namespace
}  // namespace morvane::tarvik_v1
