// The built-in catalogue: bulk, base and engine tables, merging, and the
// template filler.
#include "velorin/compiler/exprs/catalogue.h"

#include <array>
#include <mutex>
#include <typeindex>
#include <vector>

#include "velorin/common/compile_error.h"

namespace velorin::compiler {

namespace {

using dialects::TemplateEntry;
using dialects::TemplateTable;

// SQL functions callable by their camel-case names; the SQL spelling is the
// name upper-cased.
constexpr std::string_view kBulkNames[] = {
    "abs", "acos", "acosh", "aead.decrypt_bytes", "aead.decrypt_string", "aead.encrypt", "any_value",
    "approx_count_distinct", "approx_quantiles", "approx_top_count", "approx_top_sum", "array_agg", "array_concat",
    "array_concat_agg", "array_length", "array_reverse", "array_to_string", "asin", "asinh", "atan", "atan2", "atanh",
    "avg", "bit_and", "bit_cast_to_int32", "bit_cast_to_int64", "bit_cast_to_uint32", "bit_cast_to_uint64",
    "bit_count", "bit_or", "bit_xor", "byte_length", "ceil", "char_length", "coalesce", "code_points_to_bytes",
    "code_points_to_string", "concat", "corr", "cos", "cosh", "count", "countif", "covar_pop", "covar_samp",
    "cume_dist", "current_date", "current_datetime", "current_time", "current_timestamp", "date", "date_add",
    "date_diff", "date_from_unix_date", "date_sub", "date_trunc", "datetime", "datetime_add", "datetime_diff",
    "datetime_sub", "datetime_trunc", "dense_rank", "div", "ends_with", "error", "exp", "farm_fingerprint",
    "first_value", "floor", "format", "format_date", "format_datetime", "format_time", "format_timestamp",
    "from_base32", "from_base64", "from_hex", "from_proto", "generate_array", "generate_date_array",
    "generate_timestamp_array", "generate_uuid", "greatest", "hll_count.extract", "hll_count.init", "hll_count.merge",
    "hll_count.merge_partial", "ieee_divide", "if", "ifnull", "is_inf", "is_nan", "json_extract",
    "json_extract_scalar", "json_query", "json_value", "keys.add_key_from_raw_bytes", "keys.keyset_from_json",
    "keys.keyset_length", "keys.keyset_to_json", "keys.new_keyset", "keys.rotate_keyset", "lag", "last_value", "lead",
    "least", "length", "ln", "log", "log10", "logical_and", "logical_or", "lower", "lpad", "ltrim", "max", "md5",
    "min", "mod", "net.format_ip", "net.format_packed_ip", "net.host", "net.ip_from_string", "net.ip_in_net",
    "net.ip_net_mask", "net.ip_to_string", "net.ip_trunc", "net.ipv4_from_int64", "net.ipv4_to_int64", "net.make_net",
    "net.parse_ip", "net.parse_packed_ip", "net.public_suffix", "net.reg_domain", "net.safe_ip_from_string",
    "normalize", "normalize_and_casefold", "nth_value", "ntile", "nullif", "parse_date", "parse_datetime",
    "parse_time", "parse_timestamp", "percent_rank", "percentile_cont", "percentile_disc", "pow",
    "proto_default_if_null", "rand", "range_bucket", "rank", "regexp_contains", "regexp_extract",
    "regexp_extract_all", "regexp_match", "regexp_replace", "repeat", "replace", "reverse", "round", "row_number",
    "rpad", "rtrim", "safe_add", "safe_convert_bytes_to_string", "safe_divide", "safe_multiply", "safe_negate",
    "safe_subtract", "session_user", "sha1", "sha256", "sha512", "sign", "sin", "sinh", "split", "sqrt", "st_accum",
    "st_area", "st_asbinary", "st_asgeojson", "st_askml", "st_astext", "st_boundary", "st_buffer",
    "st_bufferwithtolerance", "st_centroid", "st_centroid_agg", "st_closestpoint", "st_contains", "st_coveredby",
    "st_covers", "st_difference", "st_dimension", "st_disjoint", "st_distance", "st_dwithin", "st_equals",
    "st_geogfromgeojson", "st_geogfromkml", "st_geogfromtext", "st_geogfromwkb", "st_geogpoint",
    "st_geogpointfromgeohash", "st_geohash", "st_intersection", "st_intersects", "st_intersectsbox",
    "st_iscollection", "st_isempty", "st_length", "st_makeline", "st_makepolygon", "st_makepolygonoriented",
    "st_maxdistance", "st_numpoints", "st_perimeter", "st_simplify", "st_snaptogrid", "st_touches", "st_unaryunion",
    "st_union", "st_union_agg", "st_within", "st_x", "st_y", "starts_with", "stddev_pop", "stddev_samp", "string",
    "string_agg", "strpos", "substr", "sum", "tan", "tanh", "time", "time_add", "time_diff", "time_sub", "time_trunc",
    "timestamp", "timestamp_add", "timestamp_diff", "timestamp_from_unix_micros", "timestamp_from_unix_millis",
    "timestamp_from_unix_seconds", "timestamp_micros", "timestamp_millis", "timestamp_seconds", "timestamp_sub",
    "timestamp_trunc", "to_base32", "to_base64", "to_code_points", "to_hex", "to_json_string", "to_proto", "trim",
    "trunc", "unix_date", "unix_micros", "unix_millis", "unix_seconds", "upper", "var_pop", "var_samp",
};
static_assert(std::size(kBulkNames) == 269);

constexpr TemplateEntry kBaseFunctions[] = {
    {"ToFloat64", "CAST(%s AS FLOAT64)"},
    {"ToInt64", "CAST(%s AS INT64)"},
    {"ToUInt64", "CAST(%s AS UINT64)"},
    {"ToString", "CAST(%s AS STRING)"},
    {"1", "MIN(%s)"},
    {"Agg+", "SUM(%s)"},
    {"Agg++", "ARRAY_CONCAT_AGG(%s)"},
    {"Count", "APPROX_COUNT_DISTINCT(%s)"},
    {"ExactCount", "COUNT(DISTINCT %s)"},
    {"List", "ARRAY_AGG(%s)"},
    {"Set", "ARRAY_AGG(DISTINCT %s)"},
    {"SomeValue", "ANY_VALUE(%s)"},
    {"Max", "MAX(%s)"},
    {"Min", "MIN(%s)"},
    {"Avg", "AVG(%s)"},
    {"Sum", "SUM(%s)"},
    {"Array", "ARRAY_AGG(%s)"},
    {"StringAgg", "GROUP_CONCAT(%s)"},
    {"Median", "APPROX_QUANTILES(%s, 2)[OFFSET(1)]"},
    {"!", "NOT %s"},
    {"-", "- %s"},
    {"Concat", "ARRAY_CONCAT({0}, {1})"},
    {"DateAddDay", "DATE_ADD({0}, INTERVAL {1} DAY)"},
    {"DateDiffDay", "DATE_DIFF({0}, {1}, DAY)"},
    {"Element", "{0}[OFFSET({1})]"},
    {"IsNull", "(%s IS NULL)"},
    {"Join", "ARRAY_TO_STRING(%s)"},
    {"Like", "({0} LIKE {1})"},
    {"Range", "GENERATE_ARRAY(0, %s - 1)"},
    {"RangeOf", "GENERATE_ARRAY(0, ARRAY_LENGTH(%s) - 1)"},
    {"Size", "ARRAY_LENGTH(%s)"},
    {"Sort", "ARRAY(SELECT x FROM UNNEST(%s) as x ORDER BY x)"},
    {"Split", "SPLIT({0}, {1})"},
    {"TimestampAddDays", "TIMESTAMP_ADD({0}, INTERVAL {1} DAY)"},
    {"Unique", "ARRAY(SELECT DISTINCT x FROM UNNEST(%s) as x ORDER BY x)"},
    {"ValueOfUnnested", "%s"},
    {"MagicalEntangle", "{0}"},
    {"Container", "%s"},
    {"Constraint", "%s"},
    {"Aggr", "%s"},
    {"Abs", "ABS(%s)"},
    {"Exp", "EXP(%s)"},
    {"Log", "LOG(%s)"},
    {"Sin", "SIN(%s)"},
    {"Cos", "COS(%s)"},
    {"Sqrt", "SQRT(%s)"},
    {"Floor", "FLOOR(%s)"},
    {"Ceiling", "CEIL(%s)"},
    {"Round", "ROUND(%s)"},
    {"Pow", "POW({0}, {1})"},
    {"Length", "LENGTH(%s)"},
    {"Replace", "REPLACE({0}, {1}, {2})"},
    {"Substr", "SUBSTR({0}, {1}, {2})"},
    {"Upper", "UPPER(%s)"},
    {"Lower", "LOWER(%s)"},
    {"Trim", "TRIM(%s)"},
};
static_assert(std::size(kBaseFunctions) == 56);

constexpr TemplateEntry kBaseOperators[] = {
    {"==", "%s = %s"},
    {"!=", "%s != %s"},
    {"<=", "%s <= %s"},
    {"<", "%s < %s"},
    {">=", "%s >= %s"},
    {">", "%s > %s"},
    {"+", "(%s) + (%s)"},
    {"-", "(%s) - (%s)"},
    {"*", "(%s) * (%s)"},
    {"/", "(%s) / (%s)"},
    {"^", "POW(%s, %s)"},
    {"%", "MOD(%s, %s)"},
    {"++", "CONCAT(%s, %s)"},
    {"&&", "%s AND %s"},
    {"||", "%s OR %s"},
    {"in", "%s IN UNNEST(%s)"},
    {"is", "%s IS %s"},
    {"is not", "%s IS NOT %s"},
};
static_assert(std::size(kBaseOperators) == 18);

// Names the translator resolves itself, before or besides the tables.
constexpr std::string_view kTranslatorFunctions[] = {
    "CumulativeSum", "CumulativeMax", "CumulativeMin", "WindowSum", "WindowMax",       "WindowMin",
    "SqlExpr",       "Cast",          "TryCast",       "FlagValue", "If",              "Container",
    "In",            "ValueOfUnnested", "MagicalEntangle",
};

struct Arity {
  std::string_view name;
  std::size_t count;
};
constexpr Arity kExactArities[] = {
    {"If", 3},
    {"Like", 2},
    {"Join", 2},
    {"Split", 2},
    {"Concat", 2},
    {"Element", 2},
    {"DateAddDay", 2},
    {"DateDiffDay", 2},
    {"ArrayConcat", 2},
    {"RegexpExtract", 2},
    {"ParseTimestamp", 2},
    {"FormatTimestamp", 2},
    {"MagicalEntangle", 2},
    {"TimestampAddDays", 2},
};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void insert_table(BuiltInTables::Table& table, TemplateTable entries) {
  for (const TemplateEntry& entry : entries) table.insert_or_assign(entry.name, entry.sql_template);
}

void remove_empty_templates(BuiltInTables::Table& table) {
  std::erase_if(table, [](const auto& entry) { return entry.second.empty(); });
}

// The index of a "{digits}" placeholder starting at `pos`, written without
// leading zeros, and its length; nullopt when there is none.
std::optional<std::pair<std::size_t, std::size_t>> positional_placeholder(std::string_view text, std::size_t pos) {
  if (text[pos] != '{') return std::nullopt;
  std::size_t end = pos + 1;
  std::size_t index = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - pos <= 9) {
    index = index * 10 + static_cast<std::size_t>(text[end] - '0');
    ++end;
  }
  const std::size_t digits = end - pos - 1;
  if (digits == 0 || end >= text.size() || text[end] != '}') return std::nullopt;
  if (digits > 1 && text[pos + 1] == '0') return std::nullopt;
  return std::make_pair(index, end + 1 - pos);
}

template <typename Args>
std::string fill_template(std::string_view tmpl, const Args& args) {
  const std::size_t n = args.size();
  std::string out;
  const bool positional = tmpl.find("{0}") != std::string_view::npos || tmpl.find("{1}") != std::string_view::npos ||
                          tmpl.find("{2}") != std::string_view::npos;
  if (positional) {
    for (std::size_t i = 0; i < tmpl.size();) {
      if (auto placeholder = positional_placeholder(tmpl, i); placeholder && placeholder->first < n) {
        out += args[placeholder->first];
        i += placeholder->second;
      } else {
        out += tmpl[i++];
      }
    }
    return out;
  }
  const std::size_t first = tmpl.find("%s");
  if (n >= 2 && first != std::string_view::npos && tmpl.find("%s", first + 2) == std::string_view::npos) {
    out.append(tmpl.substr(0, first));
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ", ";
      out += args[i];
    }
    out.append(tmpl.substr(first + 2));
    return out;
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && next < n) {
      out += args[next++];
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace

std::string to_camel_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool start_of_piece = true;
  for (char c : name) {
    if (c == '_' || c == '.') {
      start_of_piece = true;
    } else {
      out += start_of_piece ? ascii_upper(c) : c;
      start_of_piece = false;
    }
  }
  return out;
}

std::span<const std::pair<std::string, std::string>> bulk_built_in_functions() {
  static const std::vector<std::pair<std::string, std::string>> table = [] {
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(std::size(kBulkNames));
    for (std::string_view name : kBulkNames) {
      std::string sql;
      sql.reserve(name.size() + 4);
      for (char c : name) sql += ascii_upper(c);
      sql += "(%s)";
      entries.emplace_back(to_camel_case(name), std::move(sql));
    }
    return entries;
  }();
  return table;
}

TemplateTable base_built_in_functions() { return kBaseFunctions; }

TemplateTable base_infix_operators() { return kBaseOperators; }

BuiltInTables merge_built_in_tables(const dialects::Dialect& dialect) {
  BuiltInTables::Table functions;
  const auto bulk = bulk_built_in_functions();
  const TemplateTable base = base_built_in_functions();
  const TemplateTable engine = dialect.built_in_functions();
  functions.reserve(bulk.size() + base.size() + engine.size());
  for (const auto& [name, sql] : bulk) functions.insert_or_assign(name, sql);
  insert_table(functions, base);
  insert_table(functions, engine);
  remove_empty_templates(functions);

  BuiltInTables::Table operators;
  insert_table(operators, base_infix_operators());
  insert_table(operators, dialect.infix_operators());
  remove_empty_templates(operators);
  return BuiltInTables(std::move(functions), std::move(operators));
}

std::shared_ptr<const BuiltInTables> built_in_tables(const dialects::Dialect& dialect) {
  static std::mutex mutex;
  static std::unordered_map<std::type_index, std::shared_ptr<const BuiltInTables>> cache;
  const std::type_index key(typeid(dialect));
  std::lock_guard lock(mutex);
  auto& slot = cache[key];
  if (!slot) slot = std::make_shared<const BuiltInTables>(merge_built_in_tables(dialect));
  return slot;
}

std::set<std::string> basis_functions(const dialects::Dialect& dialect) {
  std::set<std::string> names;
  for (const auto& entry : bulk_built_in_functions()) names.insert(entry.first);
  for (TemplateTable table : {base_built_in_functions(), dialect.built_in_functions(), base_infix_operators(),
                              dialect.infix_operators()}) {
    for (const TemplateEntry& entry : table) names.emplace(entry.name);
  }
  for (std::string_view name : kTranslatorFunctions) names.emplace(name);
  return names;
}

std::string apply_template(std::string_view sql_template, std::span<const std::string> args) {
  return fill_template(sql_template, args);
}

std::string apply_template(std::string_view sql_template, std::span<const std::string_view> args) {
  return fill_template(sql_template, args);
}

std::string apply_operator_template(std::string_view sql_template, std::string_view left, std::string_view right) {
  constexpr std::string_view kLeft = "{left}";
  constexpr std::string_view kRight = "{right}";
  std::string out = "(";
  if (sql_template.find(kLeft) != std::string_view::npos || sql_template.find(kRight) != std::string_view::npos) {
    for (std::size_t i = 0; i < sql_template.size();) {
      if (sql_template.substr(i, kLeft.size()) == kLeft) {
        out += left;
        i += kLeft.size();
      } else if (sql_template.substr(i, kRight.size()) == kRight) {
        out += right;
        i += kRight.size();
      } else {
        out += sql_template[i++];
      }
    }
  } else {
    const std::array<std::string_view, 2> operands{left, right};
    out += fill_template(sql_template, operands);
  }
  out += ")";
  return out;
}

std::optional<std::size_t> exact_arity(std::string_view name) {
  for (const Arity& arity : kExactArities) {
    if (arity.name == name) return arity.count;
  }
  return std::nullopt;
}

void check_exact_arity(std::string_view name, std::size_t count) {
  const auto required = exact_arity(name);
  if (!required || *required == count) return;
  const std::string n = std::to_string(*required);
  throw CompileError("Built-in function " + std::string(name) + " expects " + n + "-" + n + " arguments, got " +
                     std::to_string(count));
}

}  // namespace velorin::compiler
