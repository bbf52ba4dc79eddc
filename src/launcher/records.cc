/*
 * Turns the launcher's records into JSON text and reads settings, server status and news back from
 * it. Writing builds an ordered object, so the order of the statements is the order of the members
 * in the text. Reading goes through readMembers, which walks the members present and hands each to
 * a callback; the callback tries the known names with member() and reports the first failure. The
 * decoders fill a local record and return it only when the whole text was read, so a caller never
 * gets a half-filled one.
 */
#include "launcher/records.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"

namespace qor::launcher {
namespace {

using Object = nlohmann::ordered_json;

// Appends at the end of what `object` holds so far, so the place of the call among the other
// assignments decides where the member appears.
void putIfNotEmpty(Object& object, const char* name, const std::string& value) {
  if (!value.empty()) object[name] = value;
}

Object bonusObject(const Bonus& bonus) {
  return Object{{"exp", json::number(bonus.exp)},
                {"drop", json::number(bonus.drop)},
                {"gold", json::number(bonus.gold)},
                {"name", bonus.name},
                {"until", bonus.until}};
}

// Reads the members of `object` through `field`, which returns the read status for a known
// member name and nothing for an unknown one.
template <typename Field>
qor::Status readMembers(const json::Value& object, const char* what, Field field) {
  // Null counts as an object without members: the record being filled keeps its defaults and the
  // read succeeds.
  if (object.is_null()) return {};
  if (!object.is_object()) return fail(format("json: %s must be an object", what));
  for (const auto& [name, member] : object.items()) {
    // The first failure ends the walk. Two spellings of one name, such as "Width" and "width", are
    // both read into the same field, and the later one in the walk stands.
    if (auto read = field(name, member); !read) return read;
  }
  return {};
}

// Matches `name` against `expected` and reads it into `out` when it is that member.
template <typename T>
bool member(std::string_view name, const char* expected, const json::Value& value, T& out,
            qor::Status& status) {
  // The result says whether the name matched, not whether the read worked: a member of the wrong
  // type still returns true and leaves its error in `status`. Callers chain the calls with ||, so
  // the first match ends the chain.
  if (!json::sameName(name, expected)) return false;
  status = json::read(value, expected, out);
  return true;
}

// Spelled qor::Status because plain Status in this namespace is the server's record, not the
// outcome of an operation.
qor::Status readBonus(const json::Value& value, Bonus& bonus) {
  return readMembers(value, "\"bonus\"", [&](std::string_view name, const json::Value& v) {
    qor::Status status;
    // For "drop" the first call returns false, the second reads the value and returns true, and
    // the rest are skipped. An unknown name runs through the whole chain and leaves `status` at
    // success.
    member(name, "exp", v, bonus.exp, status) || member(name, "drop", v, bonus.drop, status) ||
        member(name, "gold", v, bonus.gold, status) ||
        member(name, "name", v, bonus.name, status) ||
        member(name, "until", v, bonus.until, status);
    return status;
  });
}

qor::Status readNewsItem(const json::Value& value, NewsItem& item) {
  return readMembers(value, "a news item", [&](std::string_view name, const json::Value& v) {
    qor::Status status;
    // Handled apart from the chain below because the date arrives as text and has to be parsed
    // into a Timestamp.
    if (json::sameName(name, "date")) {
      // A null date is no error; like a missing one it leaves the item's default time.
      if (v.is_null()) return status;
      if (!v.is_string()) return qor::Status(fail(std::string("json: \"date\" must be a string")));
      auto date = parseRFC3339(v.get<std::string>());
      if (!date) return qor::Status(fail(date.error()));
      item.date = *date;
      return status;
    }
    member(name, "id", v, item.id, status) || member(name, "title", v, item.title, status) ||
        member(name, "body", v, item.body, status) || member(name, "tag", v, item.tag, status);
    return status;
  });
}

}  // namespace

std::string toJson(const Startup& s) {
  Object out{{"clientDir", s.clientDir},
             {"gameFound", s.gameFound},
             {"freeBytes", s.freeBytes},
             {"diskOk", s.diskOk}};
  // Has to stay between "diskOk" and "autoStart": moving it changes the order of the members in
  // the text.
  putIfNotEmpty(out, "error", s.error);
  out["autoStart"] = s.autoStart;
  out["launcherVersion"] = s.launcherVersion;
  putIfNotEmpty(out, "installDir", s.installDir);
  out["installPending"] = s.installPending;
  return json::dump(out);
}

std::string toJson(const Status& s) {
  Object out{{"reachable", s.reachable},
             {"name", s.name},
             {"online", s.online},
             {"maintenance", s.maintenance}};
  putIfNotEmpty(out, "message", s.message);
  out["version"] = s.version;
  out["pingMs"] = s.pingMs;
  putIfNotEmpty(out, "error", s.error);
  // An absent bonus leaves the member out altogether, where the absent list in the news is written
  // as null.
  if (s.bonus) out["bonus"] = bonusObject(*s.bonus);
  return json::dump(out);
}

std::string toJson(const std::optional<std::vector<NewsItem>>& news) {
  // An absent list gives "null" and an empty one "[]", so the reader can tell the two apart;
  // newsFromJson keeps the same distinction.
  if (!news) return "null";
  Object list = Object::array();
  for (const NewsItem& item : *news) {
    list.push_back(Object{{"id", item.id},
                          {"title", item.title},
                          {"body", item.body},
                          {"tag", item.tag},
                          {"date", formatRFC3339(item.date)}});
  }
  return json::dump(list);
}

std::string toJson(const Settings& s) {
  Object out{{"width", s.width},           {"height", s.height},     {"windowed", s.windowed},
             {"effects", s.effects},       {"sight", s.sight},       {"sightChar", s.sightChar},
             {"shape", s.shape},           {"texture", s.texture},   {"shadow", s.shadow},
             {"motionBlur", s.motionBlur}, {"bloom", s.bloom},       {"glass", s.glass},
             {"blood", s.blood},           {"showName", s.showName}, {"voice", s.voice},
             {"autoStart", s.autoStart},   {"platform", s.platform}};
  // Written even when all three texts are empty, so the reader can count on the nested object
  // being there.
  out["runner"] = Object{{"umuRun", s.runner.umuRun},
                         {"protonPath", s.runner.protonPath},
                         {"prefix", s.runner.prefix}};
  // Both branches are made an Object because the conditional needs one common type. An absent list
  // becomes null, a present but empty one [].
  out["protonOptions"] = s.protonOptions ? Object(*s.protonOptions) : Object(nullptr);
  out["downloadLimit"] = s.downloadLimit;
  return json::dump(out);
}

std::string toJson(const PlayResult& r) {
  return json::dump(Object{{"banned", r.banned}, {"message", r.message}});
}

std::string toJson(const UpdateResult& r) {
  Object out{{"ok", r.ok}, {"updated", r.updated}, {"restarting", r.restarting}};
  putIfNotEmpty(out, "error", r.error);
  putIfNotEmpty(out, "code", r.code);
  return json::dump(out);
}

std::string toJson(const InstallResult& r) {
  Object out{{"moved", r.moved}};
  putIfNotEmpty(out, "error", r.error);
  return json::dump(out);
}

std::string toJson(const patcher::Progress& p) {
  return json::dump(Object{{"files", p.Files},
                           {"filesDone", p.FilesDone},
                           {"bytes", p.Bytes},
                           {"bytesDone", p.BytesDone},
                           {"current", p.Current},
                           {"phase", p.Phase},
                           {"bytesPerSecond", p.BytesPerSecond},
                           {"secondsLeft", p.SecondsLeft},
                           {"verify", p.Verify},
                           {"waiting", p.Waiting},
                           {"selfUpdate", p.SelfUpdate}});
}

// The parentheses matter: they convert the vector itself, giving ["a","b"], while braces would
// start an initializer list and could wrap it in a second array.
std::string toJson(const std::vector<std::string>& texts) { return json::dump(Object(texts)); }

std::string gameStateJson(bool running, bool tunnel) {
  return json::dump(Object{{"running", running}, {"tunnel", tunnel}});
}

Result<Settings> settingsFromJson(std::string_view text) {
  Settings s;
  // Empty text is accepted and gives the defaults, as do "null" and "{}"; other text has to parse
  // and hold an object.
  if (text.empty()) return s;
  auto value = json::parseWhole(text);
  if (!value) return fail(value.error());
  qor::Status read =
      readMembers(*value, "the settings", [&](std::string_view name, const json::Value& v) {
        qor::Status status;
        if (json::sameName(name, "runner")) {
          // The nested walk writes straight into s.runner and its status becomes the outer
          // callback's, so a bad member inside "runner" fails the whole decode.
          return readMembers(v, "\"runner\"", [&](std::string_view n, const json::Value& r) {
            qor::Status inner;
            member(n, "umuRun", r, s.runner.umuRun, inner) ||
                member(n, "protonPath", r, s.runner.protonPath, inner) ||
                member(n, "prefix", r, s.runner.prefix, inner);
            return inner;
          });
        }
        if (json::sameName(name, "protonOptions")) {
          // Null leaves the list absent, while [] stores an empty one, so what toJson wrote for
          // either comes back the same.
          if (v.is_null()) return status;
          if (!v.is_array())
            return qor::Status(fail(std::string("json: \"protonOptions\" must be a list")));
          std::vector<std::string> options;
          for (const auto& option : v) {
            std::string text;
            // One entry that cannot be read rejects the settings as a whole; the list is stored
            // only after its last entry.
            if (auto ok = json::read(option, "protonOptions", text); !ok) return ok;
            options.push_back(std::move(text));
          }
          s.protonOptions = std::move(options);
          return status;
        }
        // A new plain setting needs its name here as well as in toJson: without it the member
        // counts as unknown and is dropped without an error.
        member(name, "width", v, s.width, status) || member(name, "height", v, s.height, status) ||
            member(name, "windowed", v, s.windowed, status) ||
            member(name, "effects", v, s.effects, status) ||
            member(name, "sight", v, s.sight, status) ||
            member(name, "sightChar", v, s.sightChar, status) ||
            member(name, "shape", v, s.shape, status) ||
            member(name, "texture", v, s.texture, status) ||
            member(name, "shadow", v, s.shadow, status) ||
            member(name, "motionBlur", v, s.motionBlur, status) ||
            member(name, "bloom", v, s.bloom, status) ||
            member(name, "glass", v, s.glass, status) ||
            member(name, "blood", v, s.blood, status) ||
            member(name, "showName", v, s.showName, status) ||
            member(name, "voice", v, s.voice, status) ||
            member(name, "autoStart", v, s.autoStart, status) ||
            member(name, "platform", v, s.platform, status) ||
            member(name, "downloadLimit", v, s.downloadLimit, status);
        return status;
      });
  if (!read) return fail(read.error());
  return s;
}

// Fills only what the callback names. "reachable", "pingMs" and "error" in the text are ignored
// like unknown members, and those fields keep their defaults.
Result<Status> statusFromJson(std::string_view text) {
  auto value = json::parseFirst(text);
  if (!value) return fail(value.error());
  Status s;
  qor::Status read =
      readMembers(*value, "the status", [&](std::string_view name, const json::Value& v) {
        qor::Status status;
        if (json::sameName(name, "bonus")) {
          if (v.is_null()) return status;
          Bonus bonus;
          if (auto ok = readBonus(v, bonus); !ok) return ok;
          // Set only after the bonus was read in full. An empty object {} therefore gives a
          // present bonus with zero values, while null leaves it absent.
          s.bonus = bonus;
          return status;
        }
        member(name, "name", v, s.name, status) || member(name, "online", v, s.online, status) ||
            member(name, "maintenance", v, s.maintenance, status) ||
            member(name, "message", v, s.message, status) ||
            member(name, "version", v, s.version, status);
        return status;
      });
  if (!read) return fail(read.error());
  return s;
}

Result<std::optional<std::vector<NewsItem>>> newsFromJson(std::string_view text) {
  auto value = json::parseFirst(text);
  if (!value) return fail(value.error());
  // Null succeeds with no list, which differs from [], a list without items; anything else that is
  // not an array fails.
  if (value->is_null()) return std::optional<std::vector<NewsItem>>();
  if (!value->is_array()) return fail(std::string("json: the news must be a list"));
  std::vector<NewsItem> items(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    // The items exist with their defaults before they are read, so a null entry stays in the list
    // as an empty item. One bad entry fails the whole list.
    if (auto ok = readNewsItem((*value)[i], items[i]); !ok) return fail(ok.error());
  }
  return std::optional<std::vector<NewsItem>>(std::move(items));
}

}  // namespace qor::launcher
