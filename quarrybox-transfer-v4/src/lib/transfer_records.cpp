/*
 * Turns the deposit, wire, spool, receipt and grant records into compact JSON and back. Writers
 * chain JsonWriter calls with a fixed key order, and any invalid UTF-8 or size excess shows up in
 * finish or a Limit check. Readers run the text through parse_strict_json under one shared shape,
 * open the object with that kind's key list and pull each field through RecordReader. Any missing
 * or mistyped field collapses into Invalid. The spool and the grant nest a second object: the
 * writer splices in an already finished nested text with raw, and the reader opens the nested
 * value with its own key list.
 */
#include "transfer_records.hpp"

#include <algorithm>
#include <iterator>

#include "strict_json.hpp"
#include "support/crypto.hpp"

namespace quarrybox::transfer {

namespace {

using K = TransferErrorKind;

// These are the upper bounds for unsigned_field. Versions and profiles are read against kU32, so
// the later cast to uint32_t keeps the value. Only byte_length may use the whole 64-bit range.
constexpr std::uint64_t kU32 = UINT32_MAX;
constexpr std::uint64_t kU64 = UINT64_MAX;

// The keys of each record kind, and of the grant's storage binding.
constexpr std::string_view kRequestKeys[] = {"version",     "profile", "target_id",
                                             "deposit_id",  "name",    "media_type",
                                             "byte_length", "sha256",  "data"};
constexpr std::string_view kWireKeys[] = {"version", "target_id", "deposit_id", "ciphertext",
                                          "auth"};
constexpr std::string_view kSpoolKeys[] = {"version", "fingerprint", "wire"};
constexpr std::string_view kReceiptKeys[] = {"version", "target_id", "deposit_id", "fingerprint",
                                             "cipher_digest"};
constexpr std::string_view kGrantKeys[] = {"version",   "id",         "label",   "vault_id", "root",
                                           "recipient", "capability", "storage", "purpose"};
constexpr std::string_view kBindingKeys[] = {"profile", "storage_id", "header_sha256"};

// What the record kinds can hold: no object with more keys than the largest kind,
// one object nested in another at most (a spool's packet, a grant's binding), and
// no array (the array form of a record is not read). Records read from the bridge
// and the queue are refused as soon as they go beyond it.
constexpr JsonShape kRecordShape{
    std::max({std::size(kRequestKeys), std::size(kWireKeys), std::size(kSpoolKeys),
              std::size(kReceiptKeys), std::size(kGrantKeys), std::size(kBindingKeys)}),
    0, 2};

// Builds a Wire from an already parsed value, for parse_wire and for the packet nested in a spool.
// Every field is fetched before any is checked, so one test turns any absent or mistyped field
// into Invalid. A failing open keeps its own kind.
Result<Wire> wire_from(const JsonValue& value) {
  auto r = RecordReader::open(value, kWireKeys);
  if (!r) return r.error();
  Wire w;
  auto version = r->unsigned_field("version", kU32);
  auto target = r->string_field("target_id");
  auto deposit = r->string_field("deposit_id");
  auto cipher = r->string_field("ciphertext");
  auto auth = r->string_field("auth");
  if (!version || !target || !deposit || !cipher || !auth) return K::Invalid;
  w.version = static_cast<std::uint32_t>(*version);
  w.target_id = std::move(*target);
  w.deposit_id = std::move(*deposit);
  w.ciphertext = std::move(*cipher);
  w.auth = std::move(*auth);
  return w;
}

// Every reader starts here: a strict parse under kRecordShape, whose failure is returned
// unchanged, then the kind's builder. The largest key lists have nine entries. So a tenth member
// in any object, any array item, or a third level of nesting is refused during the parse.
template <class T, class F>
Result<T> parse_record(std::string_view text, F&& build) {
  auto doc = parse_strict_json(text, kRecordShape);
  if (!doc) return doc.error();
  return build(*doc);
}

}  // namespace

Result<SecretBytes> serialize_deposit_request(std::string_view target_id,
                                              std::string_view deposit_id, std::string_view name,
                                              std::string_view media_type,
                                              std::string_view payload) {
  const std::string digest = velmora::crypto::sha256_hex(payload);
  // The initial reserve is a fixed 160 bytes plus the exact written sizes of the variable strings
  // and the Base64 text. For a 10-byte payload, base64_size gives (10 + 2) / 3 * 4 = 16.
  const std::size_t expected = 160 + json_string_size(target_id) + json_string_size(deposit_id) +
                               json_string_size(name) + json_string_size(media_type) +
                               base64_size(payload.size());
  JsonWriter w(expected);
  w.begin()
      .key("version")
      .number(1)
      .key("profile")
      .string(kRequestProfile)
      .key("target_id")
      .string(target_id)
      .key("deposit_id")
      .string(deposit_id)
      .key("name")
      .string(name)
      .key("media_type")
      .string(media_type)
      .key("byte_length")
      .number(payload.size())
      .key("sha256")
      .string(digest)
      .key("data")
      .base64(payload)
      .end();
  // The chained calls return no status, so an invalid UTF-8 string above, the name included,
  // surfaces only here as Invalid.
  return w.finish();
}

Result<SecretBytes> serialize_wire(const Wire& wire) {
  const std::size_t expected = 100 + json_string_size(wire.target_id) +
                               json_string_size(wire.deposit_id) +
                               json_string_size(wire.ciphertext) + json_string_size(wire.auth);
  // The estimate counts each string at its exact written size, so a wire that cannot fit is
  // refused before any bytes are copied.
  if (expected > kMaxPacketBytes + 100) return K::Limit;  // refused before building
  JsonWriter w(expected);
  w.begin()
      .key("version")
      .number(wire.version)
      .key("target_id")
      .string(wire.target_id)
      .key("deposit_id")
      .string(wire.deposit_id)
      .key("ciphertext")
      .string(wire.ciphertext)
      .key("auth")
      .string(wire.auth)
      .end();
  auto out = w.finish();
  // This is the exact check: the finished text itself must not exceed kMaxPacketBytes. A failed
  // finish passes its own error through.
  if (out && out->size() > kMaxPacketBytes) return K::Limit;
  return out;
}

Result<SecretBytes> serialize_spool(const Spool& spool) {
  // The wire is written first, so its Limit or Invalid stops the spool. Its finished text is
  // spliced in with raw, which makes the nested object byte for byte what serialize_wire produces.
  auto wire = serialize_wire(spool.wire);
  if (!wire) return wire.error();
  JsonWriter w(wire->size() + 120 + json_string_size(spool.fingerprint));
  w.begin()
      .key("version")
      .number(spool.version)
      .key("fingerprint")
      .string(spool.fingerprint)
      .key("wire")
      .raw(wire->view())
      .end();
  return w.finish();
}

Result<SecretBytes> serialize_receipt(const CompactReceipt& receipt) {
  JsonWriter w(512);
  w.begin()
      .key("version")
      .number(receipt.version)
      .key("target_id")
      .string(receipt.target_id)
      .key("deposit_id")
      .string(receipt.deposit_id)
      .key("fingerprint")
      .string(receipt.fingerprint)
      .key("cipher_digest")
      .string(receipt.cipher_digest)
      .end();
  return w.finish();
}

Result<SecretBytes> serialize_grant(const Grant& g) {
  JsonWriter w(1024 + g.root.size() + g.label.size());
  w.begin()
      .key("version")
      .number(g.version)
      .key("id")
      .string(g.id)
      .key("label")
      .string(g.label)
      .key("vault_id")
      .string(g.vault_id)
      .key("root")
      .string(g.root)
      .key("recipient")
      .string(g.recipient)
      .key("capability")
      .string(g.capability.view());
  // Storage and purpose are always written, as null when empty. parse_grant reads null through
  // optional_field as absent, so both optionals round-trip unchanged.
  w.key("storage");
  if (g.storage) {
    // The binding gets its own writer, so its UTF-8 failure is caught before it is spliced into
    // the outer text.
    JsonWriter s(256);
    s.begin()
        .key("profile")
        .number(g.storage->profile)
        .key("storage_id")
        .string(g.storage->storage_id)
        .key("header_sha256")
        .string(g.storage->header_sha256)
        .end();
    auto nested = s.finish();
    if (!nested) return nested.error();
    w.raw(nested->view());
  } else {
    w.null();
  }
  w.key("purpose");
  if (g.purpose)
    w.string(*g.purpose);
  else
    w.null();
  w.end();
  return w.finish();
}

// Reads the plaintext request, keeping name and data in secret buffers. Data must be valid Base64
// and is stored decoded. byte_length and sha256 are kept as read.
Result<DepositRequest> parse_deposit_request(std::string_view text) {
  return parse_record<DepositRequest>(text, [](const JsonValue& v) -> Result<DepositRequest> {
    auto r = RecordReader::open(v, kRequestKeys);
    if (!r) return r.error();
    auto version = r->unsigned_field("version", kU32);
    auto profile = r->string_field("profile");
    auto target = r->string_field("target_id");
    auto deposit = r->string_field("deposit_id");
    auto name = r->secret_field("name");
    auto media = r->string_field("media_type");
    auto length = r->unsigned_field("byte_length", kU64);
    auto digest = r->string_field("sha256");
    auto data = r->secret_field("data");
    if (!version || !profile || !target || !deposit || !name || !media || !length || !digest ||
        !data)
      return K::Invalid;
    auto decoded = velmora::crypto::base64_decode(data->view());
    if (!decoded) return K::Invalid;
    DepositRequest out;
    out.version = static_cast<std::uint32_t>(*version);
    out.target_id = std::move(*target);
    out.deposit_id = std::move(*deposit);
    out.name = std::move(*name);
    out.media_type = std::move(*media);
    out.byte_length = *length;
    out.sha256 = std::move(*digest);
    // The decoded bytes are copied into the request, and the temporary is wiped at once.
    out.data.assign(*decoded);
    velmora::crypto::wipe(*decoded);
    // Any profile other than kRequestProfile refuses the whole request, even after the fields were
    // moved out.
    if (*profile != kRequestProfile) return K::Invalid;
    return out;
  });
}

Result<Wire> parse_wire(std::string_view text) {
  return parse_record<Wire>(text, [](const JsonValue& v) { return wire_from(v); });
}

Result<Spool> parse_spool(std::string_view text) {
  return parse_record<Spool>(text, [](const JsonValue& v) -> Result<Spool> {
    auto r = RecordReader::open(v, kSpoolKeys);
    if (!r) return r.error();
    auto version = r->unsigned_field("version", kU32);
    auto fingerprint = r->string_field("fingerprint");
    // The nested packet is taken as a plain value and handed to wire_from, which applies the wire
    // key list to it.
    const JsonValue* nested = r->field("wire");
    if (!version || !fingerprint || !nested) return K::Invalid;
    auto wire = wire_from(*nested);
    if (!wire) return wire.error();
    return Spool{static_cast<std::uint32_t>(*version), std::move(*fingerprint),
                 std::move(wire).value()};
  });
}

Result<CompactReceipt> parse_receipt(std::string_view text) {
  return parse_record<CompactReceipt>(text, [](const JsonValue& v) -> Result<CompactReceipt> {
    auto r = RecordReader::open(v, kReceiptKeys);
    if (!r) return r.error();
    auto version = r->unsigned_field("version", kU32);
    auto target = r->string_field("target_id");
    auto deposit = r->string_field("deposit_id");
    auto fingerprint = r->string_field("fingerprint");
    auto digest = r->string_field("cipher_digest");
    if (!version || !target || !deposit || !fingerprint || !digest) return K::Invalid;
    return CompactReceipt{static_cast<std::uint32_t>(*version), std::move(*target),
                          std::move(*deposit), std::move(*fingerprint), std::move(*digest)};
  });
}

// Reads a grant, keeping the capability in a secret buffer. Storage and purpose left null or
// absent stay empty. A present storage must open with the binding keys and hold all three binding
// fields, and a present purpose must be a string.
Result<Grant> parse_grant(std::string_view text) {
  return parse_record<Grant>(text, [](const JsonValue& v) -> Result<Grant> {
    auto r = RecordReader::open(v, kGrantKeys);
    if (!r) return r.error();
    auto version = r->unsigned_field("version", kU32);
    auto id = r->string_field("id");
    auto label = r->string_field("label");
    auto vault = r->string_field("vault_id");
    auto root = r->string_field("root");
    auto recipient = r->string_field("recipient");
    auto capability = r->secret_field("capability");
    if (!version || !id || !label || !vault || !root || !recipient || !capability)
      return K::Invalid;
    Grant g;
    g.version = static_cast<std::uint32_t>(*version);
    g.id = std::move(*id);
    g.label = std::move(*label);
    g.vault_id = std::move(*vault);
    g.root = std::move(*root);
    g.recipient = std::move(*recipient);
    g.capability = std::move(*capability);
    if (const JsonValue* s = r->optional_field("storage")) {
      auto b = RecordReader::open(*s, kBindingKeys);
      if (!b) return b.error();
      auto profile = b->unsigned_field("profile", kU32);
      auto storage_id = b->string_field("storage_id");
      auto header = b->string_field("header_sha256");
      if (!profile || !storage_id || !header) return K::Invalid;
      g.storage = ManagedBinding{static_cast<std::uint32_t>(*profile), std::move(*storage_id),
                                 std::move(*header)};
    }
    if (const JsonValue* p = r->optional_field("purpose")) {
      if (p->type != JsonValue::Type::string) return K::Invalid;
      g.purpose = std::string(p->text.view());
    }
    return g;
  });
}

}  // namespace quarrybox::transfer
