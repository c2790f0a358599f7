// The marked places of the tests' statements (tests/<folder>/sql/) that
// take no parameters, filled in: an identifier in quotes, or a value of the
// test's own in quotes whose characters need no quoting.
#pragma once

#include <string>
#include <string_view>

namespace teevend::testing {

// `sql` with each marked place :"<name>" in it the identifier `value` in
// double quotes (sql_identifier): statements of roles and databases take
// no parameters.
std::string with_identifier(std::string_view sql, std::string_view name, const std::string& value);
// `sql` with each marked place :'<name>' in it the test's own `value` in
// single quotes, for what a statement takes only as a literal (a password,
// a setting): a value of letters, digits, "_" and "-", which need no
// quoting; anything else is refused (throws).
std::string with_value(std::string_view sql, std::string_view name, const std::string& value);

}  // namespace teevend::testing
