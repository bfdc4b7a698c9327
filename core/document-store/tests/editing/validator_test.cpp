/*
 * Checks who may create, edit or delete a document by comparing the complete, ordered list of
 * errors from validate_write. Top-level documents are judged by the rules passed in. A document
 * whose parent is a byte string is judged by the $child rules of that parent, which a loader in
 * the context supplies. Most rows derive their documents from a shared base with the helpers with
 * and without, so a row shows just what it changes.
 */
#include "velk/document/editing/validator.h"

#include <gtest/gtest.h>

#include "cbor_builders.h"

namespace velk::document {
namespace {

using namespace testing;

// Permissions compare the writer's uid with byte strings stored in documents, so both forms must
// hold the same bytes. The values copy the uids, so they have to be defined after them.
const UidBytes kAlice{0xa1}, kBob{0xb0};
const Value kAliceV = Value::bytes(kAlice), kBobV = Value::bytes(kBob);

// Replaces (or appends) top-level entries of a map.
Value with(Value doc, std::initializer_list<std::pair<std::string, Value>> changes) {
  // doc is a copy, so the shared base stays as it was. A replaced entry keeps its position and a
  // new one goes to the end; this matters because rows with several errors expect them in the
  // order of the fields.
  for (const auto& [k, v] : changes) {
    if (Value* e = doc.find(k)) *e = v;
    else doc.as_map().emplace_back(T(k), v);
  }
  return doc;
}

Value without(Value doc, const std::string& key) {
  auto& m = doc.as_map();
  for (auto it = m.begin(); it != m.end(); ++it) {
    // Keys can be of other kinds than text, so the kind is tested before the text is read. The
    // loop ends right after the erase, which may invalidate the iterator. A key that isn't there
    // leaves the copy unchanged.
    if (it->first.is_text() && it->first.as_text() == key) {
      m.erase(it);
      break;
    }
  }
  return doc;
}

// An empty previous makes the row a creation, an empty next a deletion, and two values an edit.
// With both empty the write is refused with "No document provided".
struct Case {
  const char* name;
  std::optional<Value> previous, next;
  UidBytes uid;
  std::vector<ValidationError> want;
};

void run(const std::vector<Case>& cases, const Value& rules, const WriteCheckContext& ctx) {
  for (const auto& c : cases) {
    // validate_write takes a null pointer for an absent document, so the optionals are turned into
    // pointers here.
    auto got = validate_write(c.previous ? &*c.previous : nullptr, c.next ? &*c.next : nullptr, rules, c.uid, ctx);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ValidateWrite, TopLevelDocuments) {
  // profile is a map with just role, so it is read as a permission. notes has unless beside role,
  // which makes it a structured rule; there the permission has to be under allow, so a Set finds
  // none. For tags only tags[*] has a rule, with separate permissions for adding and removing.
  const Value rules = M({
      {"$delete", T("owner")},
      {"title", T("owner")},
      {"tags[*]", M({{"add", T("any")}, {"remove", T("owner")}})},
      {"status", M({{"allow", T("any")}, {"unless", M({{"locked", Bool(true)}})}})},
      {"created", M({{"allow", T("any")}, {"immutable", Bool(true)}})},
      {"profile", M({{"role", T("editor")}})},
      {"notes", M({{"role", T("editor")}, {"unless", M()}})},
      {"write.title", T("owner")},
      {"share", T("owner")},
  });
  // There is no members or signers array, so a role check here ends in an error of its own instead
  // of a plain refusal.
  const Value doc = M({{"owner", kAliceV},
                       {"title", T("t")},
                       {"tags", A({T("a"), T("b")})},
                       {"status", T("open")},
                       {"created", I(1)},
                       {"profile", M({{"city", T("x")}})},
                       {"notes", T("n")},
                       {"write", rules},
                       {"share", M({{"public", Bool(false)}})}});
  const Value locked = with(doc, {{"locked", Bool(true)}});
  // The nesting gives the edit the path write.write.write.x, one level of write more than the two
  // allowed.
  const Value meta = with(doc, {{"write", with(rules, {{"write", M({{"write", M({{"x", I(1)}})}})}})}});
  // Reordering tags is a Set on tags itself, which tags[*] doesn't cover, so it is denied by
  // default even when an allowed add comes with it. unless is tested against the new state too: a
  // write that sets locked together with status is refused on status. immutable wins over allow
  // any. A rule also covers what lies below its path, so share decides about share.public.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, kAlice, {{"", "No document provided"}}},
      {"unchanged", doc, doc, kBob, {}},
      {"owner edits title", doc, with(doc, {{"title", T("u")}}), kAlice, {}},
      {"other edits title", doc, with(doc, {{"title", T("u")}}), kBob, {{"title", "Not allowed to modify this field"}}},
      {"anyone adds a tag", doc, with(doc, {{"tags", A({T("a"), T("b"), T("c")})}}), kBob, {}},
      {"other removes a tag", doc, with(doc, {{"tags", A({T("b")})}}), kBob, {{"tags[0]", "Not allowed to modify this field"}}},
      {"reordering tags is judged as a set", doc, with(doc, {{"tags", A({T("b"), T("a")})}}), kBob,
       {{"tags", "No rule found for path (deny by default)"}}},
      {"reordering hidden behind an add", doc, with(doc, {{"tags", A({T("b"), T("a"), T("c")})}}), kBob,
       {{"tags", "No rule found for path (deny by default)"}}},
      {"unless on locked document", locked, with(locked, {{"status", T("done")}}), kBob,
       {{"status", "Change denied by 'unless' condition"}}},
      {"unless reads the new state", doc, with(doc, {{"status", T("done")}, {"locked", Bool(true)}}), kAlice,
       {{"status", "Change denied by 'unless' condition"}, {"locked", "No rule found for path (deny by default)"}}},
      {"immutable", doc, with(doc, {{"created", I(2)}}), kAlice, {{"created", "Field is immutable"}}},
      {"prefix rule with resolution failure", doc, with(doc, {{"profile", M({{"city", T("y")}})}}), kAlice,
       {{"profile.city", "No members/signers array for role check"}}},
      {"structured rule without allow", doc, with(doc, {{"notes", T("m")}}), kAlice,
       {{"notes", "No permission specified for change type Set"}}},
      {"deny by default", doc, with(doc, {{"color", T("red")}}), kAlice, {{"color", "No rule found for path (deny by default)"}}},
      {"deleted field", doc, without(doc, "title"), kBob, {{"title", "Not allowed to modify this field"}}},
      {"share is judged", doc, with(doc, {{"share", M({{"public", Bool(true)}})}}), kBob,
       {{"share.public", "Not allowed to modify this field"}}},
      {"share by owner", doc, with(doc, {{"share", M({{"public", Bool(true)}})}}), kAlice, {}},
      {"meta rule", doc, with(doc, {{"write", with(rules, {{"title", T("any")}})}}), kAlice, {}},
      {"meta rule refused", doc, with(doc, {{"write", with(rules, {{"title", T("any")}})}}), kBob,
       {{"write.title", "Not allowed to modify this field"}}},
      {"meta depth", meta, with(meta, {{"write", with(rules, {{"write", M({{"write", M({{"x", I(2)}})}})}})}}), kAlice,
       {{"write.write.write.x", "Meta-rule depth limit exceeded (max 2 levels of 'write')"}}},
      {"several failures in order", doc, with(doc, {{"title", T("u")}, {"created", I(5)}, {"extra", I(1)}}), kBob,
       {{"title", "Not allowed to modify this field"},
        {"created", "Field is immutable"},
        {"extra", "No rule found for path (deny by default)"}}},
      {"owner deletes", doc, std::nullopt, kAlice, {}},
      {"other deletes (or restores)", doc, std::nullopt, kBob, {{"", "Not allowed to delete this document"}}},
  };
  run(cases, rules, {});

  const std::vector<Case> deletes = {
      {"no $delete", doc, std::nullopt, kAlice, {{"", "No $delete rule - deletion not allowed"}}},
  };
  // The integer 1 can't be read as a permission and counts as no $delete rule. The * rule doesn't
  // step in for deletions, even though it lets anyone change fields.
  run(deletes, M({{"$delete", I(1)}, {"*", T("any")}}), {});
  // A $delete rule that names an absent field reports that failure itself, with the empty path
  // that stands for the document.
  run({{"$delete resolution failure", doc, std::nullopt, kAlice, {{"", "Field gone is not a Buffer or Buffer[]"}}}},
      M({{"$delete", T("gone")}}), {});
}

TEST(ValidateWrite, ArrayPartsAndConditions) {
  // add/remove parts carry their own condition; a kind without any expression is refused.
  const Value rules = M({
      {"tags", M({{"add", M({{"allow", T("any")}, {"unless", M({{"frozen", Bool(true)}})}})},
                  {"unless", M({{"open", Bool(false)}})}})},
      {"list", M({{"allow", T("any")}, {"remove", T("none")}, {"unless", M({{"open", Bool(false)}})}})},
      {"title", M({{"allow", T("any")}, {"unless", M({{"^locked", Bool(true)}})}})},
  });
  // open is false from the start, so the unless on tags and on list already holds. A row that
  // passes or gives another error therefore shows that this condition wasn't consulted.
  const Value doc = M({{"tags", A({T("a")})}, {"list", A({T("a")})}, {"title", T("t")}, {"open", Bool(false)}});
  // Adding to tags uses the add part with its own unless. Removing from tags finds neither a
  // remove part nor an allow, and that is reported although the field's unless holds. list has no
  // add part, so adding falls back to allow together with the field's unless. A condition with ^
  // reads the parent, and a top-level document has none, so it can't hold.
  const std::vector<Case> cases = {
      {"add part ignores the field's unless", doc, with(doc, {{"tags", A({T("a"), T("b")})}}), kBob, {}},
      {"add part's own unless", with(doc, {{"frozen", Bool(true)}}),
       with(doc, {{"frozen", Bool(true)}, {"tags", A({T("a"), T("b")})}}), kBob,
       {{"tags[1]", "Change denied by 'unless' condition"}}},
      {"no remove part and no allow", doc, with(doc, {{"tags", A()}}), kBob,
       {{"tags[0]", "No permission specified for change type ArrayRemove"}}},
      {"allow with the field's unless for adds", doc, with(doc, {{"list", A({T("a"), T("b")})}}), kBob,
       {{"list[1]", "Change denied by 'unless' condition"}}},
      {"remove part refuses", with(doc, {{"open", Bool(true)}}), with(doc, {{"open", Bool(true)}, {"list", A()}}), kBob,
       {{"list[0]", "Not allowed to modify this field"}}},
      {"caret condition never holds at the top level", doc, with(doc, {{"title", T("u")}}), kBob, {}},
  };
  run(cases, rules, {});
}

TEST(ValidateWrite, MetaRulePathCountsWriteAsSubstring) {
  // The * rule allows everything, so an error can come only from the depth limit.
  // write.rewrite.writer contains the text write three times, which is over the limit of 2;
  // write.write.title contains it twice and passes.
  const Value rules = M({{"*", T("any")}});
  const Value a = M({{"write", M({{"rewrite", M({{"writer", I(1)}})}, {"write", M({{"title", I(1)}})}})}});
  const Value b = M({{"write", M({{"rewrite", M({{"writer", I(2)}})}, {"write", M({{"title", I(2)}})}})}});
  EXPECT_EQ(validate_write(&a, &b, rules, kAlice, {}),
            (std::vector<ValidationError>{
                {"write.rewrite.writer", "Meta-rule depth limit exceeded (max 2 levels of 'write')"}}));
}

TEST(ValidateWrite, RuleLookupOrder) {
  // tags[2] falls back to tags[*] (skipped when unparsable), then tags, then the prefixes, then *.
  const Value prev = M({{"a", M({{"tags", A({I(0), I(1)})}})}});
  // The single difference is the third element, so the one change to look up is an addition at
  // a.tags[2].
  const Value next = M({{"a", M({{"tags", A({I(0), I(1), I(2)})}})}});
  struct Lookup {
    const char* name;
    Value rules;
    std::vector<ValidationError> want;
  };
  // In the first four rows the rule that should be found refuses and * allows, so a lookup that
  // went to * too early would return no error. In the row with the integer 1, the unreadable
  // a.tags[*] must not end the search, and a.tags decides. The last row has a rule for another
  // field alone and ends in the default refusal.
  const Lookup cases[] = {
      {"exact", M({{"a.tags[2]", T("none")}, {"*", T("any")}}), {{"a.tags[2]", "Not allowed to modify this field"}}},
      {"wildcard index", M({{"a.tags[*]", T("none")}, {"*", T("any")}}), {{"a.tags[2]", "Not allowed to modify this field"}}},
      {"unparsable wildcard skipped", M({{"a.tags[*]", I(1)}, {"a.tags", T("none")}, {"*", T("any")}}),
       {{"a.tags[2]", "Not allowed to modify this field"}}},
      {"dotted prefix", M({{"a", T("none")}, {"*", T("any")}}), {{"a.tags[2]", "Not allowed to modify this field"}}},
      {"star", M({{"*", T("none")}}), {{"a.tags[2]", "Not allowed to modify this field"}}},
      {"nothing", M({{"b", T("any")}}), {{"a.tags[2]", "No rule found for path (deny by default)"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_write(&prev, &next, c.rules, kAlice, {}), c.want) << c.name;
  }
}

// A document's type is what its first entry's claim named when it was
// signed: a rule that lets the writer change every field does not let it
// make a note into a contact (whose table other code acts on).
TEST(ValidateWrite, TheTypeOfADocumentNeverChanges) {
  const Value rules = M({{"*", T("owner")}});
  const Value note = M({{"owner", kAliceV}, {"_type", T("note")}, {"title", T("t")}, {"write", rules}});
  // Alice is the owner and * lets her change any field, so the two type rows can fail only through
  // the type check. Dropping _type counts as changing it.
  run({{"the writer retitles", note, with(note, {{"title", T("u")}}), kAlice, {}},
       {"the writer retypes", note, with(note, {{"_type", T("contact")}}), kAlice, {{"_type", "_type is immutable"}}},
       {"the writer drops the type", note, without(note, "_type"), kAlice, {{"_type", "_type is immutable"}}}},
      rules, {});
}

TEST(ValidateWrite, TopLevelCreation) {
  // frozen has no allow, only immutable. That doesn't prevent setting it when the document is
  // created, because there is no earlier value to protect.
  const Value rules = M({{"title", T("any")}, {"owner", T("owner")}, {"frozen", M({{"immutable", Bool(true)}})}});
  // The parent is text and not a byte string, so the document is treated as top-level and no
  // loader is needed.
  const Value next = M({{"uid", kAliceV},
                        {"hash", B({1})},
                        {"time", I(1)},
                        {"write", M()},
                        {"share", M()},
                        {"_type", T("note")},
                        {"parent", T("not bytes: top level")},
                        {"title", T("t")},
                        {"owner", kAliceV},
                        {"frozen", I(1)},
                        {"body", T("b")}});
  // The owner rule reads the new document, as there is no old one: Alice is named there and may
  // set it, Bob may not. body has no rule and is refused for both. The message speaks of setting a
  // field, where edits speak of modifying it.
  run({{"creation fields", std::nullopt, next, kAlice, {{"body", "No rule found for path (deny by default)"}}},
       {"creation refused", std::nullopt, next, kBob,
        {{"owner", "Not allowed to set this field"}, {"body", "No rule found for path (deny by default)"}}}},
      rules, {});
  // With a * rule that always fails to resolve, the errors list exactly the fields that get
  // judged. The first seven entries, uid to parent, are missing from the list: they need no rule
  // at creation.
  run({{"star rule", std::nullopt, next, kBob, {{"title", "Field missing is not a Buffer or Buffer[]"},
                                                 {"owner", "Field missing is not a Buffer or Buffer[]"},
                                                 {"frozen", "Field missing is not a Buffer or Buffer[]"},
                                                 {"body", "Field missing is not a Buffer or Buffer[]"}}}},
      M({{"*", T("missing")}}), {});
}

// Members are initialised in the order they are declared, so parent_ref and comment_rules have to
// stay above parent and child, which copy them. GoogleTest builds a new fixture for each test.
class ChildDocuments : public ::testing::Test {
 protected:
  static constexpr std::uint8_t kParentByte = 0x5a;
  // The parentheses matter: they give 32 copies of the byte, while braces would give a list of two
  // bytes.
  const UidBytes parent_ref = UidBytes(32, kParentByte);
  const Value comment_rules = M({
      {"$create", M({{"role", T("editor")}})},
      {"$delete", T("author")},
      {"author", M({{"allow", T("any")}, {"immutable", Bool(true)}})},
      {"text", T("author")},
      {"*", T("none")},
  });
  // Alice owns the parent and Bob is its editor. The child types differ in what they lack: note
  // has no $create, draft has no $delete, and task has a bare permission where a map of rules is
  // needed.
  const Value parent = M({{"owner", kAliceV},
                          {"members", A({M({{"role", T("editor")}, {"uid", kBobV}})})},
                          {"write", M({{"$child", M({{"comment", comment_rules},
                                                      {"note", M({{"$delete", T("none")}})},
                                                      {"draft", M({{"$create", T("any")}})},
                                                      {"task", T("any")}})}})}});
  // The child's own write map allows everything, so any refusal shows that the parent's rules were
  // used instead.
  const Value child = M({{"parent", Value::bytes(parent_ref)},
                         {"_type", T("comment")},
                         {"author", kBobV},
                         {"text", T("hi")},
                         {"write", M({{"*", T("any")}})},
                         {"share", M({{"public", Bool(false)}})}});
  // The loader knows one reference and returns nothing for others, which is how a missing parent
  // is played. It captures this and reads parent at call time, so the context mustn't outlive the
  // fixture.
  WriteCheckContext ctx{std::make_shared<ParentLoader>([this](std::span<const std::uint8_t> ref) -> std::optional<Document> {
                          if (UidBytes(ref.begin(), ref.end()) != parent_ref) return std::nullopt;
                          return *Document::from_value(parent);
                        }),
                        nullptr};
};

TEST_F(ChildDocuments, ParentTypeAndRuleLookup) {
  const Value any_rules = M({{"*", T("any")}});
  // Without a loader the write is refused. It doesn't fall back to the rules argument, which would
  // allow everything.
  EXPECT_EQ(validate_write(&child, nullptr, any_rules, kBob, {}),
            (std::vector<ValidationError>{
                {"parent", "Child document requires parent, but no fetch_parent callback provided"}}));
  EXPECT_EQ(validate_write(&child, &child, any_rules, kBob, {}),
            (std::vector<ValidationError>{
                {"parent", "Child document requires parent, but no fetch_parent callback provided"}}))
      << "an unchanged child edit still needs its parent";
  // The reference is shown in lowercase hex with leading zeros kept, so bytes 0x00 and 0xff read
  // 00ff.
  const Value orphan = with(child, {{"parent", B({0x00, 0xff})}});
  EXPECT_EQ(validate_write(&orphan, nullptr, any_rules, kBob, ctx),
            (std::vector<ValidationError>{{"parent", "Parent document not found: 00ff"}}));
  const Value untyped = with(child, {{"_type", I(1)}});
  EXPECT_EQ(validate_write(nullptr, &untyped, any_rules, kBob, ctx),
            (std::vector<ValidationError>{{"_type", "Child document has no _type"}}));
  // task is listed under $child but isn't a map, other isn't listed; both count as having no
  // rules. The same document is passed twice, so the rules are looked up even when nothing has
  // changed.
  for (const char* type : {"task", "other"}) {
    const Value typed = with(child, {{"_type", T(type)}});
    EXPECT_EQ(validate_write(&typed, &typed, any_rules, kBob, ctx),
              (std::vector<ValidationError>{{"type", std::string("Parent has no rules for child type '") + type + "'"}}))
        << type;
  }
}

TEST_F(ChildDocuments, CreateEditDelete) {
  const Value any_rules = M({{"*", T("any")}});  // ignored: the parent's $child rules govern
  const Value note = with(child, {{"_type", T("note")}});
  // $create checks the role in the parent's members, where Bob is editor, while author is read
  // from the child. Owning the parent doesn't help Alice: $delete none refuses her as well.
  // Changing _type to task gives the immutable error and not the one about missing rules for task.
  // share has no rule of its own, so the * rule with none refuses even the child's author.
  const std::vector<Case> cases = {
      {"editor creates", std::nullopt, child, kBob, {}},
      {"non-editor creates", std::nullopt, child, kAlice, {{"", "Uid not allowed to create comment documents"}}},
      {"no $create", std::nullopt, note, kBob, {{"", "No $create rule for type 'note' - creation not allowed"}}},
      {"author deletes", child, std::nullopt, kBob, {}},
      {"other deletes", child, std::nullopt, kAlice, {{"", "Uid not allowed to delete this comment"}}},
      {"$delete none", note, std::nullopt, kAlice, {{"", "Uid not allowed to delete this note"}}},
      {"no $delete", with(child, {{"_type", T("draft")}}), std::nullopt, kBob,
       {{"", "No $delete rule for type 'draft' - deletion not allowed"}}},
      {"author edits text", child, with(child, {{"text", T("x")}}), kBob, {}},
      {"other edits text despite own write map", child, with(child, {{"text", T("x")}}), kAlice,
       {{"text", "Not allowed to modify this field"}}},
      {"author immutable", child, with(child, {{"author", kAliceV}}), kAlice, {{"author", "Field is immutable"}}},
      {"type is immutable", child, with(child, {{"_type", T("task")}}), kBob, {{"_type", "_type is immutable"}}},
      {"share is judged", child, with(child, {{"share", M({{"public", Bool(true)}})}}), kBob,
       {{"share.public", "Not allowed to modify this field"}}},
  };
  run(cases, any_rules, ctx);
}

TEST_F(ChildDocuments, DeleteRoleReadsTheChildAndConditionsReadTheParent) {
  // $delete asks for a role that nobody has in the parent, so it can pass only if the child's own
  // members are read. ^owner compares with the owner of the parent, which is Alice.
  const Value rules = M({{"$child", M({{"comment", M({{"$delete", M({{"role", T("mod")}})},
                                                      {"text", M({{"allow", T("any")}, {"unless", M({{"^owner", kAliceV}})}})}})}})}});
  const Value p = with(parent, {{"write", rules}});
  // p is captured by reference, so it must live at least as long as c. The reference argument is
  // ignored: any parent lookup returns p.
  WriteCheckContext c{std::make_shared<ParentLoader>([&p](std::span<const std::uint8_t>) -> std::optional<Document> {
                        return *Document::from_value(p);
                      }),
                      nullptr};
  const Value modded = with(child, {{"members", A({M({{"role", T("mod")}, {"uid", kAliceV}})})}});
  EXPECT_EQ(validate_write(&modded, nullptr, M(), kAlice, c), std::vector<ValidationError>{});
  // The unmodified child has no members. The parent does have some, but the check still ends with
  // the missing-array error, so it doesn't move on to the parent.
  EXPECT_EQ(validate_write(&child, nullptr, M(), kAlice, c),
            (std::vector<ValidationError>{{"", "No members/signers array for role check"}}));
  // allow any would admit Bob, but the parent's owner equals Alice's uid, so the condition holds
  // and blocks the edit whoever the writer is.
  const Value edited = with(child, {{"text", T("x")}});
  EXPECT_EQ(validate_write(&child, &edited, M(), kBob, c),
            (std::vector<ValidationError>{{"text", "Change denied by 'unless' condition"}}));
}

TEST_F(ChildDocuments, CreationFieldsAreCheckedOnlyWhenCreateAllowed) {
  // write and share are removed, leaving parent, _type, author and text. Bob may create this:
  // author is open to anyone and text needs the author, who is Bob in the new document.
  const Value bare = without(without(child, "write"), "share");
  const Value extra = with(bare, {{"text", T("hi")}, {"mood", T("x")}});
  const Value rules = M();
  EXPECT_EQ(validate_write(nullptr, &bare, rules, kBob, ctx), std::vector<ValidationError>{});
  // "*" is "none": an unknown field is refused; "text" reads the new state's author.
  EXPECT_EQ(validate_write(nullptr, &extra, rules, kBob, ctx),
            (std::vector<ValidationError>{{"mood", "Not allowed to set this field"}}));
  // Alice fails at $create, and that is the only error. The refused field mood isn't added,
  // because the fields aren't examined once creation itself is denied.
  EXPECT_EQ(validate_write(nullptr, &extra, rules, kAlice, ctx),
            (std::vector<ValidationError>{{"", "Uid not allowed to create comment documents"}}));
}

}  // namespace
}  // namespace velk::document
