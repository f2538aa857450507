/*
 * Reads the three kinds of proposal, cal, edit and data, out of the members of a larger record,
 * and writes them back. Members are first collected as pointers, in text order, then turned into a
 * Proposal and written with sorted keys. The outcome helper returns either that text or the error,
 * so both tests are plain tables.
 */
#include "loop/records/proposal.hpp"

#include <gtest/gtest.h>

#include "core/json/json_writer.hpp"
#include "loop_json.hpp"

namespace kelno::loop {
namespace {

// The members of an object, in order, as the recommendation reader sets
// them aside.
JsonResult<Proposal> read_loop_proposal(std::string_view text, core::BufferedJson& keep) {
  // The buffer belongs to the caller because the entries point into it; it has to stay in place
  // while they are read. The text must be a JSON object.
  keep = testing::capture(text);
  rec::SetAside entries;
  for (const auto& m : *keep.if_object()) entries.push_back(&m);
  return proposal_from_entries(entries);
}

std::string outcome(std::string_view text) {
  core::BufferedJson keep;
  auto p = read_loop_proposal(text, keep);
  if (!p) return p.error().to_string();
  Json fields = Json::object();
  write_proposal(*p, fields);
  return core::write_sorted(fields);
}

TEST(ProposalTest, ReadsEachKindInAnyOrder) {
  struct Case {
    std::string_view text, written;
  };
  // The kind may be a name or its index: 0 is cal, 1 is edit and 2 is data, and it is written back
  // as the name. Members that belong to another kind or to none are dropped, as format, data and
  // other are in the first row.
  const Case cases[] = {
      {R"({"proposal":"cal","cal":"FORGET ab","format":"x","data":{},"other":1})", R"({"cal":"FORGET ab","proposal":"cal"})"},
      {R"({"base_digest":"d","diff":"-a","format":"udiff","proposal":"edit"})",
       R"({"base_digest":"d","diff":"-a","format":"udiff","proposal":"edit"})"},
      {R"({"data":{},"proposal":"data"})", R"({"data":{},"proposal":"data"})"},
      {R"({"proposal":"cal","cal":""})", R"({"cal":"","proposal":"cal"})"},
      {R"({"proposal":1,"format":"f","base_digest":"b","diff":"d"})",
       R"({"base_digest":"b","diff":"d","format":"f","proposal":"edit"})"},
      {R"({"proposal":0,"cal":"x"})", R"({"cal":"x","proposal":"cal"})"},
      {R"({"proposal":2,"data":{"revert_of":"h"}})", R"({"data":{"revert_of":"h"},"proposal":"data"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.written) << c.text;
  // What is written reads back the same.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.written), c.written);
}

TEST(ProposalTest, Refusals) {
  struct Case {
    std::string_view text, error;
  };
  // Messages carry no position or error code at this level. Index 3 is out of range and so an
  // invalid value, while -1 is no index at all and so an invalid type. An edit with nothing else
  // reports format, the first of its missing members.
  const Case cases[] = {
      {R"({"cal":"x"})", "missing field `proposal`"},
      {R"({"proposal":"Cal"})", "unknown variant `Cal`, expected one of `cal`, `edit`, `data`"},
      {R"({"proposal":"sql"})", "unknown variant `sql`, expected one of `cal`, `edit`, `data`"},
      {R"({"proposal":"edit","format":"f","base_digest":"b"})", "missing field `diff`"},
      {R"({"proposal":"edit"})", "missing field `format`"},
      {R"({"proposal":"data","data":null})", "invalid type: null, expected a map"},
      {R"({"proposal":"data","data":[]})", "invalid type: sequence, expected a map"},
      {R"({"proposal":"cal","cal":5})", "invalid type: integer `5`, expected a string"},
      {R"({"proposal":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"proposal":null})", "invalid type: null, expected variant identifier"},
      {R"({"proposal":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"proposal":"cal","proposal":"edit"})", "duplicate field `proposal`"},
      {R"({"proposal":"cal","cal":"a","cal":"b"})", "duplicate field `cal`"},
      // a value that does not convert fails before a missing field
      {R"({"diff":1,"proposal":"edit"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace kelno::loop
