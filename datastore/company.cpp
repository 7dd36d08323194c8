#include "datastore/company.h"

#include <string>
#include <utility>

#include "datastore/entity.h"

namespace datastore {
namespace {

using Rurove::model::UserCompany;
using Rurove::model::UserCompanyCategory;
using Rurove::model::UserCompanyContract;
using Rurove::model::UserCompanyPlace;

// --- Company data ---

constexpr std::string_view kCompanyFields[] = {
    "identity_company.id",
    "identity_company.category_id",
    "identity_company.place_id",
    "identity_company.contract_id",
    "entity.code as 'code'",
    "identity_company_category.id as 'category.id'",
    "identity_company_category.code as 'category.code'",
    "identity_company_category.name as 'category.name'",
    "identity_company_place.id as 'place.id'",
    "identity_company_place.code as 'place.code'",
    "identity_company_place.name as 'place.name'",
    "identity_company_contract.id as 'contract.id'",
    "identity_company_contract.code as 'contract.code'",
    "identity_company_contract.name as 'contract.name'",
};
// The list also joins the person's memberships, for the caller's group scope; its rows are
// grouped by the person's id, so each person counts once.
constexpr Join kCompanyJoinList[] = {
    {"INNER JOIN entity ON identity_company.id = entity.id", "entity", "", false},
    {"LEFT JOIN identity_company_category ON identity_company.category_id = identity_company_category.id",
     "identity_company_category", ""},
    {"LEFT JOIN identity_company_place ON identity_company.place_id = identity_company_place.id",
     "identity_company_place", ""},
    {"LEFT JOIN identity_company_contract ON identity_company.contract_id = identity_company_contract.id",
     "identity_company_contract", ""},
    MembershipJoin("LEFT JOIN identity_group_map ON identity_company.id = identity_group_map.identity_id", ""),
    kMembershipGroupJoin,
};
const std::string kCompanyReadJoins = JoinText(std::span(kCompanyJoinList).first(4));
const std::string kCompanyJoins = JoinText(kCompanyJoinList);
constexpr std::string_view kCompanySearch[] = {"identity_company_category.name", "identity_company_place.name",
                                               "identity_company_contract.name"};
constexpr std::string_view kScopeColumns[] = {"id", "pid"};
// The scope's groups first: a bare id or pid is theirs.
const KnownNames::Table kCompanyTables[] = {
    {"identity_group", "", kScopeColumns},
    AllColumns("identity_company"),
    AllColumns("entity"),
    AllColumns("identity_company_category"),
    AllColumns("identity_company_place"),
    AllColumns("identity_company_contract"),
};

// The person's code and the catalogue entries, read through the joins.
constexpr std::string_view kCompanyNotStored[] = {"code", "category", "place", "contract"};

Family make_company() {
  Family f = TableFamily({UserCompany::descriptor(),
                          "identity_company",
                          "user company",
                          "user companies",
                          false,
                          {},
                          kCompanyFields,
                          kCompanyNotStored});
  f.joins = kCompanyJoins;
  f.join_list = kCompanyJoinList;
  f.search = kCompanySearch;
  f.known = KnownNames(kCompanyTables, kCompanyFields);
  f.get_sql = SelectWhere(kCompanyFields, f.from, kCompanyReadJoins, "identity_company.id = ?");
  // The key is written too: it is the person's.
  f.insert_sql = InsertNamed("identity_company", f.columns);
  f.update_sql = UpdateNamed("identity_company", f.columns);
  // Every column of a catalogue the join did not find is NULL; the embedded records are present
  // all the same (the row mapper creates them).
  f.scan.nullable.insert(f.scan.nullable.end(), {"category.*", "place.*", "contract.*"});
  f.update_sets_message_id = false;
  f.scopable = true;
  f.texts.list = "user company";
  return f;
}

Value id_or_null(std::uint32_t id) { return id == 0 ? Value() : Value(id); }

// --- Catalogues ---

constexpr std::string_view kCatalogueSearch[] = {"code", "name"};

Family make_catalogue(const google::protobuf::Descriptor* type, std::string_view table, std::string_view noun,
                      std::string_view plural) {
  Family f = TableFamily({type, table, noun, plural});
  f.search = kCatalogueSearch;
  f.update_sets_message_id = false;
  f.texts.list = std::string(noun);
  return f;
}

}  // namespace

const Family& UserCompanyFamily() {
  static const Family f = make_company();
  return f;
}

const Family& UserCompanyCategoryFamily() {
  static const Family f = make_catalogue(UserCompanyCategory::descriptor(), "identity_company_category",
                                         "user company category", "user company categories");
  return f;
}

const Family& UserCompanyContractFamily() {
  static const Family f = make_catalogue(UserCompanyContract::descriptor(), "identity_company_contract",
                                         "user company contract", "user company contracts");
  return f;
}

const Family& UserCompanyPlaceFamily() {
  static const Family f = [] {
    Family p = make_catalogue(UserCompanyPlace::descriptor(), "identity_company_place", "user company place",
                              "user company places");
    // The place member's write texts have always read so.
    p.texts.create = "cannot create usercompanyplace";
    p.texts.created_id = "cannot get last usercompanyplace inseted ID";
    return p;
  }();
  return f;
}

// --- Company data ---

// Not the engine's write: the key comes from the record (create) or the caller (update), and
// no generated id is read back. An update locks and reads its row in one transaction with the write.
Result<UserCompany> CreateOrUpdateUserCompany(Executor& db, UserCompany c, std::optional<std::uint32_t> id,
                                              const UserCompany* stored) {
  const Family& f = UserCompanyFamily();
  const bool locked = stored != nullptr;
  auto write = [&](Executor& e) -> Status {
    if (id && !locked) {
      const std::string context = WithId(f.texts.update, *id);
      if (auto locked = LockRecord(e, f, *id, context); !locked) return fail(std::move(locked.error()));
      UserCompany current;
      if (auto s = detail::ReadOne(e, f, *id, current); !s) return fail(std::move(s.error()).Wrap(context));
    }
    const Params params{{"id", id ? *id : c.id()},
                        {"category_id", id_or_null(c.category_id())},
                        {"place_id", id_or_null(c.place_id())},
                        {"contract_id", id_or_null(c.contract_id())}};
    const std::string sql = id ? f.update_sql + " WHERE id = :id" : f.insert_sql;
    if (auto r = e.ExecNamed(sql, params); !r) return fail(std::move(r.error()).Wrap(f.texts.create));
    return {};
  };
  Status s = id && !locked ? db.Write(write, WithId(f.texts.update, *id), WithId(f.texts.update, *id)) : write(db);
  if (!s) return std::unexpected(std::move(s.error()));
  return c;
}

// --- Categories ---

// --- Contracts ---

// --- Places ---

}  // namespace datastore
