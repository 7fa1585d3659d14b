/*
 * Answers LLM lookups from an in-memory map that AddLLM fills and GetLLMByID reads, so a script's
 * LLM call can be tested without a database. Nothing locks the map, so records have to be added
 * before other threads use the service. The remaining overrides hold no data: those that can
 * report an error return the one from None(), and the price lookup, which cannot, returns an empty
 * price.
 */
#pragma once
// A ServiceInterface for the scripting tests: holds a few LLM records and
// fails every other call, the way a gateway without those rows would.

#include <map>
#include <string>
#include <utility>

#include "services/service_interface.h"

namespace pontrel::scripting::testing {

class LLMOnlyService final : public services::ServiceInterface {
 public:
  // The record is filed under its own id, and a second one with the same id replaces the first.
  void AddLLM(models::LLM llm) {
    uint64_t id = llm.id;
    llms_[id] = std::move(llm);
  }

  // Hands out a copy, so a caller's changes do not reach the stored record. An unknown id gives a
  // not-found error, which differs from the None() error of a call this class does not support.
  Result<models::LLM> GetLLMByID(uint64_t id) override {
    auto it = llms_.find(id);
    if (it == llms_.end()) return Fail(platform::base::NotFoundError("record not found"));
    return it->second;
  }

  Status AddUserToGroup(uint64_t, uint64_t) override { return None(); }
  Result<services::User> AuthenticateUser(std::string_view, std::string_view) override {
    return None();
  }
  Result<universalclient::Answer> CallToolOperation(uint64_t, std::string_view,
                                                    const services::ValuesMap&,
                                                    const services::PayloadMap*,
                                                    const services::ValuesMap&) override {
    return None();
  }
  Result<std::vector<models::Datasource>> GetActiveDatasources() override { return None(); }
  Result<std::vector<models::LLM>> GetActiveLLMs() override { return None(); }
  Result<services::FilterPage> GetAllFilters(int, int, bool) override { return None(); }
  Result<models::App> GetAppByCredentialID(uint64_t) override { return None(); }
  Result<models::App> GetAppByID(uint64_t) override { return None(); }
  Result<models::Credential> GetCredentialBySecret(std::string_view) override { return None(); }
  Result<models::Datasource> GetDatasourceByID(uint64_t) override { return None(); }
  Result<models::Filter> GetFilterByID(uint64_t) override { return None(); }
  Status GetLLMSettingsByID(uint64_t) override { return None(); }
  // The return type has no room for an error, so callers get a default-constructed price.
  models::ModelPrice GetModelPriceByModelNameAndVendor(std::string_view,
                                                       std::string_view) override {
    return {};
  }
  Result<models::OAuthClient> GetOAuthClient(std::string_view) override { return None(); }
  Result<models::Tool> GetToolByID(uint64_t) override { return None(); }
  Result<models::Tool> GetToolBySlug(std::string_view) override { return None(); }
  Result<services::User> GetUserByAPIKey(std::string_view) override { return None(); }
  Result<services::User> GetUserByEmail(std::string_view) override { return None(); }
  Result<services::User> GetUserByID(uint64_t, const std::vector<std::string>&) override {
    return None();
  }
  Result<models::AccessToken> GetValidAccessTokenByToken(std::string_view) override {
    return None();
  }

 private:
  // A std::unexpected converts to a Result of any value type and to Status, which lets one helper
  // serve all these signatures.
  static std::unexpected<Error> None() { return Fail("not available in this test"); }
  std::map<uint64_t, models::LLM> llms_;
};

}  // namespace pontrel::scripting::testing
