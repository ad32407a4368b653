#pragma once

// PostgreSQL identifier quoting and bound-parameter placeholders: pure text operations the
// dialect forwards to.

#include <string>
#include <string_view>
#include <vector>

#include "kiln/clause/value.h"

namespace driver::postgres {

// Writes `name` as one or more double-quoted identifiers separated by its dots: a part that
// arrives already quoted is kept as it is, a double quote inside a part is doubled, and a dot
// inside a quoted part stays inside it. With `without_quoting_check` the name is written as it
// is, with no quotes at all.
//
// The procedure is a byte-by-byte state machine and does not validate its input: a name with an
// empty part (such as `a.` or `""`) comes out with unbalanced quotes. Callers must reject empty
// name parts where names enter the system.
void QuoteTo(kiln::clause::Writer& writer, std::string_view name, bool without_quoting_check);

// Writes the placeholder of the value just appended to `vars`: "$" and the number of entries,
// one less when the first entry is the client's simple-protocol option (an option, not a value).
void WriteBindVar(kiln::clause::Writer& writer, const kiln::Values& vars);

// The schemas a search_path setting names, in order, as the server reads the list: entries split
// at commas, blanks around them dropped, a double-quoted entry taken as it is (a doubled quote
// inside standing for one), any other entry folded to lower case. "$user" stays as it is written.
std::vector<std::string> SplitSearchPath(std::string_view setting);

}  // namespace driver::postgres
