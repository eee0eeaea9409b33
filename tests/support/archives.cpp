/*
 * Turns test-chosen archive members into a gzip-compressed tar. The builder functions fill in a
 * Member's kind, mode and link target, and bundle_members combines them into a small .app tree.
 * write_tar_gz serialises the list to a JSON spec, with data in Base64, and writes that spec
 * beside the output. It then runs the embedded Python script on the spec, deletes the spec, and
 * throws if the script failed.
 */
#include "support/archives.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace zt {
namespace {

// Reads the members from a JSON file and writes the archive; zero bytes are streamed, so a
// member of gigabytes costs no memory, and runs of 64 MiB of them are written as repeats of one
// compressed gzip member (a gzip file may hold several), so they cost no time either. Any
// member with data declared gets it, links and folders too.
const char* const kWriter = R"PY(
import base64, json, sys, tarfile, zlib
spec = json.load(open(sys.argv[1]))
kinds = {"file": tarfile.REGTYPE, "folder": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "char_device": tarfile.CHRTYPE,
         "block_device": tarfile.BLKTYPE, "fifo": tarfile.FIFOTYPE}
class Gz:
    UNIT = 64 << 20
    def __init__(self, path, level):
        self.f, self.level, self.c, self.zeros, self.unit, self.size = open(path, "wb"), level, None, 0, None, 0
    def _end(self):
        if self.c is not None:
            self.f.write(self.c.flush())
            self.c = None
    def _flush_zeros(self):
        n, self.zeros = self.zeros, 0
        if n >= self.UNIT:
            self._end()
            if self.unit is None:
                self.unit = zlib.compress(bytes(self.UNIT), self.level, 31)
            for _ in range(n // self.UNIT):
                self.f.write(self.unit)
            n %= self.UNIT
        while n:
            k = min(n, 1 << 20)
            self._data(bytes(k))
            n -= k
    def _data(self, b):
        if self.c is None:
            self.c = zlib.compressobj(self.level, zlib.DEFLATED, 31)
        self.f.write(self.c.compress(b))
    def write(self, b):
        self._flush_zeros()
        self._data(b)
        self.size += len(b)
    def zero(self, n):
        self.zeros += n
        self.size += n
    def close(self):
        self.zero(2 * tarfile.BLOCKSIZE)
        self.zero(-self.size % tarfile.RECORDSIZE)
        self._flush_zeros()
        self._end()
        self.f.close()
form = tarfile.PAX_FORMAT if spec["pax"] else tarfile.GNU_FORMAT
out = Gz(sys.argv[2], spec["level"])
for m in spec["members"]:
    info = tarfile.TarInfo(m["name"])
    info.type = kinds[m["kind"]]
    info.mode = m["mode"]
    info.uid, info.gid = m["uid"], m["gid"]
    info.mtime = 1700000000
    info.linkname = m["link"]
    if m["kind"] in ("char_device", "block_device"):
        info.devmajor, info.devminor = 1, 3
    head = base64.b64decode(m["data"])
    info.size = len(head) + m["zeros"]
    out.write(info.tobuf(form, "utf-8", "surrogateescape"))
    if head:
        out.write(head)
    out.zero(m["zeros"] + (-info.size % tarfile.BLOCKSIZE))
out.close()
)PY";

// Gives the key that the script's kinds table expects for each Kind, so the names must stay in
// step with that table.
const char* kind_name(Member::Kind k) {
  switch (k) {
    case Member::file: return "file";
    case Member::folder: return "folder";
    case Member::symlink: return "symlink";
    case Member::hardlink: return "hardlink";
    case Member::char_device: return "char_device";
    case Member::block_device: return "block_device";
    case Member::fifo: return "fifo";
  }
  // Reached only for a value outside the enum, which is then written as a plain file.
  return "file";
}

}  // namespace

Member file_member(const std::string& name, const std::string& data, unsigned mode) {
  Member m;
  m.name = name;
  m.data = data;
  m.mode = mode;
  return m;
}

// Leaves data empty, so the script sets the size to `bytes` and streams them as zeros. For
// example, 1 GiB becomes 16 copies of the one compressed 64 MiB unit.
Member zeros_member(const std::string& name, std::uint64_t bytes) {
  Member m = file_member(name, "");
  m.zeros = bytes;
  return m;
}

Member folder_member(const std::string& name, unsigned mode) {
  Member m;
  m.name = name;
  m.kind = Member::folder;
  m.mode = mode;
  return m;
}

// Symbolic links get mode 0777 and no data, and the target goes into the tar header's link name.
Member link_member(const std::string& name, const std::string& target) {
  Member m;
  m.name = name;
  m.kind = Member::symlink;
  m.link = target;
  m.mode = 0777;
  return m;
}

// Built from link_member so it keeps the target and mode 0777, with only the kind changed.
Member hard_link_member(const std::string& name, const std::string& target) {
  Member m = link_member(name, target);
  m.kind = Member::hardlink;
  return m;
}

// The kind is taken as given, so a file or folder kind passed here gets mode 0666 and no data.
Member node_member(const std::string& name, Member::Kind kind) {
  Member m;
  m.name = name;
  m.kind = kind;
  m.mode = 0666;
  return m;
}

std::string info_plist_text(const std::string& name, const std::string& bundle_id, const std::string& version,
                            const std::string& build) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleName</key>\n\t<string>" + name + "</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" + bundle_id + "</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n"
         "\t<key>CFBundleVersion</key>\n\t<string>" + build + "</string>\n"
         "</dict>\n</plist>\n";
}

// Each folder is listed before anything inside it. The executable is a shell loop that sleeps
// forever, with mode 0755.
std::vector<Member> bundle_members(const std::string& name, const std::string& bundle_id, const std::string& version) {
  const std::string app = name + ".app";
  return {folder_member(app), folder_member(app + "/Contents"), folder_member(app + "/Contents/MacOS"),
          file_member(app + "/Contents/Info.plist", info_plist_text(name, bundle_id, version)),
          file_member(app + "/Contents/MacOS/" + name, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755)};
}

// Each Member becomes one JSON object whose keys match what the script reads, including uid and
// gid.
void write_tar_gz(const std::filesystem::path& out, const std::vector<Member>& members, int level, TarFormat format) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : members)
    list.push_back({{"name", m.name}, {"kind", kind_name(m.kind)}, {"data", base64(m.data)}, {"zeros", m.zeros},
                    {"mode", m.mode}, {"link", m.link}, {"uid", m.uid}, {"gid", m.gid}});
  // The spec sits beside the output, so the output's folder must exist and be writable.
  const std::filesystem::path spec = out.string() + ".members.json";
  write_file(spec, nlohmann::json({{"level", level}, {"pax", format == TarFormat::pax}, {"members", list}}).dump());
  auto r = run("/usr/bin/python3", {"-c", kWriter, spec.string(), out.string()});
  // The spec is removed before the exit status is checked, so a failed script leaves none behind.
  std::filesystem::remove(spec);
  // r.err carries the script's error output, such as a Python traceback.
  if (r.code != 0) throw std::runtime_error("writing " + out.string() + " failed: " + r.err);
}

}  // namespace zt
