// Grants and vault roots as the vault application leaves them, and the ways they
// can be wrong.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "bridge_fs.hpp"
#include "fixture.hpp"
#include "quarrybox_transfer.hpp"
#include "transfer_records.hpp"
#include "vault_targets.hpp"

namespace quarrybox::transfer {
namespace {

using K = TransferErrorKind;
using quarrybox::testing::BridgeTest;
using velmora::testkit::write_file;

// Only the lower-case hyphenated form with 4 leading the third group passes; the second check
// shows the fourth group's first digit is not checked.
TEST(CanonicalId, OnlyTheLowerCaseHyphenatedVersionFourForm) {
  EXPECT_TRUE(check_canonical_id("0b7c3f1e-5a2d-4c1b-8e9f-1a2b3c4d5e6f").ok());
  EXPECT_TRUE(check_canonical_id("0b7c3f1e-5a2d-4c1b-0e9f-1a2b3c4d5e6f").ok());  // variant free
  // Refused in turn: upper-case hex, version digit 3, braces, no hyphens, 35 and 37 characters, an
  // underscore for a hyphen, the empty string and a relative path; each must be Invalid, never
  // another kind.
  for (const char* bad :
       {"0B7C3F1E-5A2D-4C1B-8E9F-1A2B3C4D5E6F", "0b7c3f1e-5a2d-3c1b-8e9f-1a2b3c4d5e6f",
        "{0b7c3f1e-5a2d-4c1b-8e9f-1a2b3c4d5e6f}", "0b7c3f1e5a2d4c1b8e9f1a2b3c4d5e6f",
        "0b7c3f1e-5a2d-4c1b-8e9f-1a2b3c4d5e6", "0b7c3f1e-5a2d-4c1b-8e9f-1a2b3c4d5e6fa",
        "0b7c3f1e_5a2d-4c1b-8e9f-1a2b3c4d5e6f", "", "../../etc/passwd"})
    EXPECT_EQ(check_canonical_id(bad).error(), K::Invalid) << bad;
}

// Tests that edit the sealed grant files under bridge()/targets in place and read them back
// through load_grant with keys().
class Grants : public BridgeTest {
 protected:
  // Rewrites the vault's grant with one change and loads it.
  Result<Grant> load_changed(const test_peer::Vault& v, const std::function<void(Grant&)>& change) {
    const fs::path file = bridge() / "targets" / (v.target_id + ".bin");
    // The sealed bytes are kept from the first change of a target, so every change applies to the
    // provisioned grant; rereading the file would stack one case's edit on the previous one.
    if (!original_.count(v.target_id)) original_[v.target_id] = velmora::testkit::read_file(file);
    // Unseal, parse, edit, serialize and reseal with the same keys, so the file stays properly
    // protected and only the edited field can make load_grant fail.
    auto plain = protect_local_data(original_[v.target_id], ProtectDirection::unprotect, keys());
    EXPECT_TRUE(plain.ok());
    auto g = parse_grant(plain->view());
    change(*g);
    auto json = serialize_grant(*g);
    EXPECT_TRUE(test_peer::write_protected(file, json->view(), keys()).ok());
    return load_grant(bridge(), v.target_id, keys());
  }
  std::map<std::string, std::string> original_;
};

TEST_F(Grants, EveryRuleOfTheGrantRecord) {
  const auto plain = make_vault();
  // A managed, version-2 vault has a storage binding, which the storage-> cases below edit.
  const auto managed = make_vault({.managed = true, .version = 2});
  struct Case {
    const char* name;
    bool managed_vault;
    std::function<void(Grant&)> change;
    bool ok;
  };
  // An absent purpose passes; "Velmora" and "photos" do not. Version 3 fails, and version 2 needs
  // storage. A capability of 63 or 65 characters, or one with an upper-case digit, fails. A
  // managed grant also loads as version 1. Storage profile 3 and a 31-character storage id fail.
  const Case cases[] = {
      {"as provisioned", false, [](Grant&) {}, true},
      {"purpose absent", false, [](Grant& g) { g.purpose.reset(); }, true},
      {"purpose in another case", false, [](Grant& g) { g.purpose = "Velmora"; }, false},
      {"purpose other", false, [](Grant& g) { g.purpose = "photos"; }, false},
      {"version 3", false, [](Grant& g) { g.version = 3; }, false},
      {"version 2 without storage", false, [](Grant& g) { g.version = 2; }, false},
      {"capability 63 digits", false, [](Grant& g) { g.capability.assign(std::string(63, 'a')); },
       false},
      {"capability 65 digits", false, [](Grant& g) { g.capability.assign(std::string(65, 'a')); },
       false},
      {"capability with an upper-case digit", false,
       [](Grant& g) { g.capability.assign(std::string(63, 'a') + "A"); }, false},
      {"recipient not Bech32", false, [](Grant& g) { g.recipient = "age1notakey"; }, false},
      {"managed, version 2", true, [](Grant&) {}, true},
      {"managed, version 1", true, [](Grant& g) { g.version = 1; }, true},
      {"binding profile 3", true, [](Grant& g) { g.storage->profile = 3; }, false},
      {"storage id of 31 characters", true, [](Grant& g) { g.storage->storage_id.pop_back(); },
       false},
  };
  for (const Case& c : cases) {
    auto r = load_changed(c.managed_vault ? managed : plain, c.change);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // The kind is checked only when failure was both expected and returned; an unexpected success
    // is already reported above.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error(), K::Invalid) << c.name;
    }
  }
  // A managed grant lowered to version 1 still loads, but its payload limit drops to the version-1
  // figure, so the limit follows the grant's version.
  auto v1_managed = load_changed(managed, [](Grant& g) { g.version = 1; });
  EXPECT_EQ(grant_payload_limit(*v1_managed), kMaxPayloadBytesV1);

  // The id must be the file's, byte for byte.
  auto upper = load_changed(plain, [](Grant& g) {
    // The grant's id is upper-cased while its file keeps the lower-case name.
    for (char& c : g.id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  EXPECT_EQ(upper.error(), K::Invalid);
  // A well-formed id without a file is UnknownTarget; a malformed one is Invalid.
  EXPECT_EQ(load_grant(bridge(), velmora::crypto::uuid_v4(), keys()).error(), K::UnknownTarget);
  EXPECT_EQ(load_grant(bridge(), "not-an-id", keys()).error(), K::Invalid);
}

TEST_F(Grants, DamagedOrOversizedGrantFiles) {
  const auto v = make_vault();
  const fs::path file = bridge() / "targets" / (v.target_id + ".bin");
  std::string sealed = velmora::testkit::read_file(file);
  // One flipped bit in the middle of the sealed file is reported as Protection.
  sealed[sealed.size() / 2] ^= 1;
  write_file(file, sealed);
  EXPECT_EQ(load_grant(bridge(), v.target_id, keys()).error(), K::Protection);
  // One byte past kGrantFileLimit gives Limit, although this junk would also fail unsealing, so
  // the size rule is what gets reported.
  write_file(file, std::string(kGrantFileLimit + 1, 'x'));
  EXPECT_EQ(load_grant(bridge(), v.target_id, keys()).error(), K::Limit);
  // The file is properly sealed but holds only a version field, so it is Invalid rather than
  // Protection.
  ASSERT_TRUE(test_peer::write_protected(file, "{\"version\":1} ", keys()).ok());
  EXPECT_EQ(load_grant(bridge(), v.target_id, keys()).error(), K::Invalid);
}

TEST_F(Grants, PlainVaultRootHeader) {
  const auto v = make_vault();
  auto g = load_grant(bridge(), v.target_id, keys());
  ASSERT_TRUE(g.ok());
  const fs::path qbf = v.root / "vault.qbf";
  const std::string header = velmora::testkit::read_file(qbf);
  // A plain vault has no storage binding, hence std::nullopt.
  EXPECT_TRUE(check_vault_root(v.root, g->vault_id, std::nullopt).ok());
  std::string upper = g->vault_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The vault id is compared exactly, so an upper-cased match is a Conflict.
  EXPECT_EQ(check_vault_root(v.root, upper, std::nullopt).error(), K::Conflict);
  struct Case {
    std::string content;
    K kind;
  };
  std::string version2 = header;
  version2[8] = 2;
  // The cases are the header cut to 131 bytes, one byte added, the byte at offset 8 set to 2, and
  // a changed first byte; only the overlong file gives Limit.
  for (const Case& c : {Case{header.substr(0, 131), K::Conflict}, Case{header + "x", K::Limit},
                        Case{version2, K::Conflict}, Case{"X" + header.substr(1), K::Conflict}}) {
    write_file(qbf, c.content);
    EXPECT_EQ(check_vault_root(v.root, g->vault_id, std::nullopt).error(), c.kind);
  }
  fs::remove(qbf);
  EXPECT_EQ(check_vault_root(v.root, g->vault_id, std::nullopt).error(), K::Io);
  fs::create_directory_symlink(v.root, tmp("root-link"));
  write_file(qbf, header);
  // The header is written back first, so only the symlinked root differs, and it is refused as
  // Path.
  EXPECT_EQ(check_vault_root(tmp("root-link"), g->vault_id, std::nullopt).error(), K::Path);
}

TEST_F(Grants, ManagedVaultRoot) {
  const auto v = make_vault({.managed = true, .version = 2});
  auto g = load_grant(bridge(), v.target_id, keys());
  ASSERT_TRUE(g.ok());
  auto check = [&] { return check_vault_root(v.root, g->vault_id, g->storage); };
  const std::string header = velmora::testkit::read_file(v.root / "KIVO-HEADER");
  EXPECT_TRUE(check().ok());
  write_file(v.root / "KIVO-HEADER", header + "x");  // 361 bytes: does not count
  EXPECT_TRUE(check().ok());                         // the copy is valid
  // With the main header already unusable, a copy with a different last byte gives Conflict.
  write_file(v.root / "KIVO-HEADER.copy", header.substr(0, 359) + "x");  // another digest
  EXPECT_EQ(check().error(), K::Conflict);
  fs::remove(v.root / "KIVO-HEADER");
  fs::remove(v.root / "KIVO-HEADER.copy");
  // With both header files gone, the result is Conflict, not Io.
  EXPECT_EQ(check().error(), K::Conflict);
  write_file(v.root / "KIVO-HEADER.copy", header);
  EXPECT_TRUE(check().ok());
  write_file(v.root / ".kivo-copy-incomplete", "");
  // The marker file makes the root a Conflict even when a valid copy is present.
  EXPECT_EQ(check().error(), K::Conflict);
  fs::remove(v.root / ".kivo-copy-incomplete");
  fs::remove(v.root / "registry.sqlite");
  EXPECT_EQ(check().error(), K::Io);
  fs::create_directory(v.root / "registry.sqlite");
  // A missing registry.sqlite is Io; a directory of that name is Path.
  EXPECT_EQ(check().error(), K::Path);
  fs::remove(v.root / "registry.sqlite");
  // An empty registry file is put back, so the next error comes from the removed objects
  // directory.
  write_file(v.root / "registry.sqlite", "");
  fs::remove_all(v.root / "objects");
  EXPECT_EQ(check().error(), K::Io);
}

TEST_F(Grants, ListingSkipsBadGrantsAndFailsOnlyOnTheDirectory) {
  // An absent bridge gives an empty list, not an error.
  EXPECT_TRUE(list_targets(keys())->empty());  // no bridge at all
  auto a = make_vault();
  auto b = make_vault({.managed = true, .version = 2});
  auto targets = list_targets(keys());
  ASSERT_TRUE(targets.ok());
  ASSERT_EQ(targets->size(), 2u);
  // The listing is expected in target-id order. The plain vault gets the version-1 payload limit
  // and the managed version-2 vault the full one.
  const bool a_first = a.target_id < b.target_id;
  EXPECT_EQ((*targets)[a_first ? 0 : 1].max_payload_bytes, kMaxPayloadBytesV1);
  EXPECT_EQ((*targets)[a_first ? 1 : 0].max_payload_bytes, kMaxPayloadBytes);
  EXPECT_EQ((*targets)[a_first ? 0 : 1].id, a.target_id);

  fs::remove(a.root / "vault.qbf");  // a broken root leaves the target out
  std::string upper_id = b.target_id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A copy of b's grant under an upper-cased name is skipped as well, leaving only b.
  fs::copy_file(bridge() / "targets" / (b.target_id + ".bin"),
                bridge() / "targets" / (upper_id + ".bin"));
  targets = list_targets(keys());
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].id, b.target_id);

  // With a's and b's grants and the upper-case copy, 29 more files make 32 entries; they are
  // skipped without error.
  for (int i = 0; i < 29; ++i) write_file(bridge() / "targets" / ("n" + std::to_string(i)), "");
  EXPECT_EQ(list_targets(keys())->size(), 1u);  // 32 entries
  write_file(bridge() / "targets" / "note.txt", "");
  // A 33rd entry fails the whole listing with Limit.
  EXPECT_EQ(list_targets(keys()).error(), K::Limit);
  fs::remove(bridge() / "targets" / "note.txt");
  fs::create_directory(bridge() / "targets" / "sub");
  EXPECT_EQ(list_targets(keys()).error(), K::Path);
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  // With all three variables unset, the listing fails with Path, unlike the empty result when no
  // bridge exists.
  EXPECT_EQ(list_targets(keys()).error(), K::Path);
}

}  // namespace
}  // namespace quarrybox::transfer
