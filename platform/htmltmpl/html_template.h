#pragma once
// HtmlTemplate: a small double-brace template language whose output is safe
// to place in HTML. Text outside "{{ }}" is copied as it stands; every value
// an action inserts is escaped (& < > " ' become entities).
//
// Actions:
//   {{.}}            the data itself
//   {{.Name}}        a member of the data (an object); {{.A.B}} a path.
//                    A missing member inserts nothing; a member of a
//                    value that is no object is an execution error.
//   {{fn .Name}}     a function of the FuncMap applied to a value
//   {{.Name | fn}}   the same, written as a pipe
//   {{/* ... */}}    a comment
//   {{- and -}}      trim the white space before or after the action
// Strings insert as they are, numbers and booleans in their JSON spelling,
// null as nothing, objects and arrays as JSON.
//
// A parsed template is immutable and may be executed from many threads.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/base/error.h"

namespace pontrel::platform::htmltmpl {

// A function callable from a template: takes one value, gives the text to
// insert (escaped afterwards) or an error that ends the execution.
using Function = std::function<Result<std::string>(const boost::json::value&)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

class HtmlTemplate {
 public:
  // Errors read "template: <name>:<line>: <problem>" (an unclosed action,
  // an unknown function, an action this language does not have).
  static Result<HtmlTemplate> Parse(std::string name, std::string_view text, FuncMap funcs = {});

  const std::string& name() const { return name_; }

  // Errors read "template: <name>:<line>: <problem>".
  Result<std::string> Execute(const boost::json::value& data) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
  std::shared_ptr<const FuncMap> funcs_;
};

// HTML escaping of text: & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string EscapeHTML(std::string_view text);

}  // namespace pontrel::platform::htmltmpl
