/*
 * Checks how a document store is built, how its type registry behaves and how type descriptors are
 * derived from schemas. A stub backend with one document feeds the default parent loader, which
 * turns a raw hash into a lookup and returns the document with its hash added. The registry tests
 * register schemas and read them back through the same store or a copy, including after an
 * allocation has failed halfway. The last test calls the schema derivation directly, without a
 * store.
 */
#include "velk/document/store.h"

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>

#include "failing_allocation.h"
#include "model_fixtures.h"

namespace velk::document {
namespace {

using namespace testing;

// A backend holding one document, counting lookups.
class OneDocumentBackend : public PersistenceBackend {
 public:
  Hash stored_root = H(0x42);
  // Counts calls to get_document, including those that fail or find nothing, so a count of zero
  // proves that the backend was not reached.
  int lookups = 0;
  bool failing = false;

  // Keeps three outcomes apart: an error while failing is set, an empty optional for another root,
  // and the document for stored_root. The failure check comes first, so even the stored root
  // reports an error then.
  PersistenceResult<std::optional<StoredDocument>> get_document(const Hash& root) override {
    ++lookups;
    if (failing) return err(PersistenceError::backend("disk"));
    if (root != stored_root) return std::optional<StoredDocument>{};
    return std::optional<StoredDocument>(StoredDocument{D({{"a", I(1)}}), {1}, std::nullopt});
  }
  // From here on the methods are inert: writes report success and keep nothing, and reads give
  // empty or fixed answers. A test that needs stored state cannot get it from this backend.
  PersistenceResult<std::monostate> put_document(Hash, StoredDocument) override { return std::monostate{}; }
  PersistenceResult<std::monostate> append_log(LogEntry) override { return std::monostate{}; }
  PersistenceResult<std::optional<LogEntry>> get_log_entry(const Hash&) override { return std::optional<LogEntry>{}; }
  PersistenceResult<std::vector<LogEntry>> log_for_root(const Hash&) override { return std::vector<LogEntry>{}; }
  PersistenceResult<std::vector<LogEntry>> log_received_since(const Hash&, std::int64_t) override {
    return std::vector<LogEntry>{};
  }
  PersistenceResult<std::vector<LogEntry>> log_received_after(std::int64_t) override {
    return std::vector<LogEntry>{};
  }
  PersistenceResult<std::monostate> delete_document(const Hash&) override { return std::monostate{}; }
  PersistenceResult<std::monostate> put_trash(TrashEntry) override { return std::monostate{}; }
  PersistenceResult<std::optional<TrashEntry>> get_trash(const Hash&) override { return std::optional<TrashEntry>{}; }
  PersistenceResult<std::vector<TrashEntry>> trash_group(const Hash&) override { return std::vector<TrashEntry>{}; }
  PersistenceResult<std::vector<TrashEntry>> list_trash() override { return std::vector<TrashEntry>{}; }
  PersistenceResult<std::monostate> delete_trash(const Hash&) override { return std::monostate{}; }
  PersistenceResult<std::monostate> delete_log(const Hash&) override { return std::monostate{}; }
  PersistenceResult<std::monostate> ban_root(const Hash&) override { return std::monostate{}; }
  PersistenceResult<std::monostate> unban_root(const Hash&) override { return std::monostate{}; }
  PersistenceResult<bool> is_banned(const Hash&) override { return false; }
  PersistenceResult<std::vector<Hash>> list_bans() override { return std::vector<Hash>{}; }
  PersistenceResult<bool> record_refused(const Refusal&) override { return true; }
  PersistenceResult<std::optional<Refusal>> refused_copy(const Hash&, const Hash&) override {
    return std::optional<Refusal>{};
  }
  PersistenceResult<bool> is_refused(const Hash&) override { return false; }
  PersistenceResult<std::vector<Hash>> lift_refusals(const Hash&) override { return std::vector<Hash>{}; }
  PersistenceResult<RefetchWanted> refetch_wanted() override { return RefetchWanted{}; }
  PersistenceResult<std::monostate> forget_refetch(std::int64_t) override { return std::monostate{}; }
  PersistenceResult<ContactUsage> contact_usage(const Bytes&) override { return ContactUsage{}; }
  PersistenceResult<std::monostate> add_contact_usage(const Bytes&, const ContactUsage&) override {
    return std::monostate{};
  }
  PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>> find_documents(const Filter&) override {
    return std::vector<std::pair<Hash, StoredDocument>>{};
  }
  PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>> find_documents_paged(const Filter&, std::uint64_t,
                                                                                       std::uint64_t) override {
    return std::vector<std::pair<Hash, StoredDocument>>{};
  }
  PersistenceResult<std::vector<std::pair<std::string, std::int64_t>>> count_by_type(const Hash&) override {
    return std::vector<std::pair<std::string, std::int64_t>>{};
  }
};

TEST(DocumentStoreConstruction, StartsEmptyWithValidatorsAndDefaults) {
  DocumentStore store(std::make_shared<OneDocumentBackend>());
  EXPECT_FALSE(store.schema("x"));
  EXPECT_FALSE(store.type_info("x"));
  EXPECT_TRUE(store.schema_names().empty());
  // Validators, the parent loader and the write rule check are in place from construction on,
  // whereas the signer, the verifier and the handlers and resolvers below stay unset until a
  // caller assigns them.
  EXPECT_TRUE(store.validators);
  EXPECT_TRUE(store.fetch_parent);
  EXPECT_TRUE(store.check_write_rules);
  EXPECT_FALSE(store.signer || store.verifier || store.render_handler || store.member_resolver ||
               store.permission_resolver || store.share_resolver());
}

TEST(DocumentStoreConstruction, DefaultParentLoader) {
  auto backend = std::make_shared<OneDocumentBackend>();
  DocumentStore store(backend);
  auto& load = *store.fetch_parent;

  // A hash must be exactly 32 bytes. One byte less or more is turned away before the backend is
  // asked, which the lookup count confirms.
  EXPECT_FALSE(load(repeat(0x42, 31)));
  EXPECT_FALSE(load(repeat(0x42, 33)));
  EXPECT_EQ(backend->lookups, 0);

  auto parent = load(repeat(0x42, 32));
  ASSERT_TRUE(parent);
  // The loader appends the requested hash as an entry of the document; the backend's own copy has
  // only "a".
  EXPECT_EQ(*parent, D({{"a", I(1)}, {"hash", B(repeat(0x42, 32))}}));
  EXPECT_FALSE(load(repeat(0x43, 32)));
  // The loader has no way to report an error, so a failing disk looks the same as a missing
  // parent. A caller that must tell them apart needs fetch_document, which passes the backend
  // error on and adds no hash.
  backend->failing = true;
  EXPECT_FALSE(load(repeat(0x42, 32)));
  EXPECT_EQ(backend->fetch_document(H(0x42)).error(), PersistenceError::backend("disk"));
  backend->failing = false;
  EXPECT_EQ(backend->fetch_document(H(0x42)).value(), D({{"a", I(1)}}));
}

TEST(TypeRegistry, SecondRegistrationIsRefusedAndTheFirstStays) {
  DocumentStore store(nullptr);
  TypeSchema first;
  first.name = "note";
  first.fields.emplace("title", FieldSpec::of(FieldKind::String, true));
  TimestampNames names{TimestampName::named("made"), TimestampName::omitted()};
  ASSERT_TRUE(store.register_schema(first, names).ok());

  // Differs from the first schema in its fields and is registered with other timestamp names, so a
  // partial overwrite would show in one of the comparisons below.
  TypeSchema second;
  second.name = "note";
  auto r = store.register_schema(second, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), StoreError(StoreError::TypeAlreadyRegistered{"note"}));
  EXPECT_EQ(*store.schema("note"), first);
  EXPECT_EQ(store.type_info("note")->timestamps, names);
  EXPECT_EQ(store.schema_names(), std::vector<std::string>{"note"});
  // The first schema's check is still the one in force.
  EXPECT_FALSE(store.validate_schema("note", M({})).ok());

  // Both ways of registering share one set of names: "note" is taken by the schema, so a bare type
  // of that name is refused as well.
  EXPECT_FALSE(store.register_type("note", TypeInfo{}).ok());
  EXPECT_TRUE(store.register_type("plain", TypeInfo{}).ok());
}

TEST(TypeRegistry, CopiesShareTheRegistry) {
  DocumentStore store(nullptr);
  // Copied before anything is registered, so finding "a" in the original shows that both use one
  // registry rather than equal snapshots.
  DocumentStore copy = store;
  TypeSchema s;
  s.name = "a";
  ASSERT_TRUE(copy.register_schema(s, {}).ok());
  EXPECT_TRUE(store.schema("a"));
}

// Whatever allocation of a registration fails, each registry lock it leaves
// poisoned stops its later users with that lock's own text.
TEST(TypeRegistry, EachPoisonedLockNamesItself) {
  TypeSchema s;
  s.name = "note";
  s.fields.emplace("title", FieldSpec::of(FieldKind::String, true));
  // The text a lookup stops with, or "" when it answers.
  auto stop_text = [](auto lookup) -> std::string {
    // Catches just Panic, so an exception of another kind would escape and fail the test instead
    // of passing for an answer.
    try {
      lookup();
    } catch (const Panic& p) {
      return p.what();
    }
    return "";
  };
  std::set<std::string> seen;
  // Fails the first allocation, then the second, and so on, until a registration completes without
  // reaching the nth. Each round needs a new store, because a lock poisoned in one round would
  // otherwise spoil the next.
  for (long n = 1;; ++n) {
    DocumentStore store(nullptr);
    store.validators = nullptr;  // the registration alone
    fail_nth_allocation(n);
    try {
      (void)store.register_schema(s, {});
    } catch (const std::bad_alloc&) {
    }
    // Failing must be switched off before the lookups, since they and the strings built below
    // allocate too. The result tells whether the nth allocation was reached; if not, no later
    // point is left to try.
    if (!stop_failing_allocations()) break;  // every allocation went through
    const std::string types = stop_text([&] { (void)store.type_info("note"); });
    const std::string schemas = stop_text([&] { (void)store.schema_names(); });
    // An empty text is accepted, as a failure may strike while this lock is not held. What is
    // ruled out is one lock reporting the other's text.
    EXPECT_TRUE(types.empty() || types == "types lock poisoned") << n << ": " << types;
    EXPECT_TRUE(schemas.empty() || schemas == "schemas lock poisoned") << n << ": " << schemas;
    seen.insert(types);
    seen.insert(schemas);
  }
  // Without these two checks the loop would also pass if no failure ever poisoned a lock.
  EXPECT_TRUE(seen.count("types lock poisoned"));
  EXPECT_TRUE(seen.count("schemas lock poisoned"));
}

class AlwaysVisible : public ShareResolver {
 public:
  bool is_visible(const cbor::Value*, std::span<const std::uint8_t>, const Hash&, const Document&) override {
    return true;
  }
};

TEST(TypeRegistry, ShareResolverIsReplacedWhole) {
  DocumentStore store(nullptr);
  auto first = std::make_shared<AlwaysVisible>();
  auto second = std::make_shared<AlwaysVisible>();
  store.set_share_resolver(first);
  store.set_share_resolver(second);
  // The resolvers behave alike, so the comparison is by pointer: the later one must have taken the
  // place of the first.
  EXPECT_EQ(store.share_resolver(), second);
}

TEST(TypeDescriptor, DerivedFromTheSchema) {
  TypeSchema schema;
  schema.name = "t";
  FieldSpec b = FieldSpec::of(FieldKind::Array);
  b.temporal = TemporalSettings{"tb", "kb"};
  FieldSpec a = FieldSpec::of(FieldKind::Array);
  a.temporal = TemporalSettings{"ta", "ka"};
  FieldSpec object_members = FieldSpec::of(FieldKind::Object);
  object_members.members = MemberSettings{"id", std::nullopt, std::nullopt};
  FieldSpec team = FieldSpec::of(FieldKind::Array);
  team.members = MemberSettings{"uid", "role", std::vector<std::string>{"lead"}};
  FieldSpec crew = FieldSpec::of(FieldKind::Array);
  crew.members = MemberSettings{"id", std::nullopt, std::nullopt};
  // Fields are added out of name order on purpose: "b" goes in before "a", yet the temporal list
  // is expected with "a" first.
  schema.fields.emplace("b", b);
  schema.fields.emplace("a", a);
  schema.fields.emplace("obj", object_members);

  TypeInfo info = TypeInfo::from_schema(schema, {});
  EXPECT_EQ(info.temporal, (std::vector<TemporalField>{{"a", "ta", "ka"}, {"b", "tb", "kb"}}));
  EXPECT_FALSE(info.members);  // member settings on an object field do not count

  schema.fields.emplace("team", team);
  schema.fields.emplace("crew", crew);
  // Both "team" and "crew" qualify, and "crew" wins by name although it was added later. It sets
  // no roles, so the default three are filled in.
  EXPECT_EQ(find_members_field(schema),
            (MembersField{"crew", "id", {"owner", "admin", "member"}, std::nullopt}));
  schema.fields.erase("crew");
  EXPECT_EQ(find_members_field(schema), (MembersField{"team", "uid", {"lead"}, "role"}));
  // An empty role list is a setting of its own and must not be replaced by the defaults, unlike an
  // absent one.
  schema.fields["team"].members->roles = std::vector<std::string>{};
  EXPECT_TRUE(find_members_field(schema)->roles.empty());
}

}  // namespace
}  // namespace velk::document
