/*
 * Supplies a fixed table from OAuth2 error code to description text. The first call to Init fills
 * it, and later calls return a reference to the same object, which lives until the process ends.
 * It is handed out as const, so readers can share it without a lock.
 */
#include "support/oauth2/default_errors.h"

namespace pontrel::support::oauth2 {

const DefaultErrors& Init() {
  // The outer braces initialise the struct and the inner ones its map. Adjacent literals join with
  // nothing between them, so the space ending each fragment is part of the text. Codes must stay
  // unique: the map would keep one entry for a repeated key.
  static const DefaultErrors deferror{{
      {"invalid_request",
       "The request is missing a required parameter, includes an invalid parameter value, "
       "includes a parameter more than once, or is otherwise malformed."},
      {"unauthorized_client", "The client is not authorized to request a token using this method."},
      {"access_denied", "The resource owner or authorization server denied the request."},
      {"unsupported_response_type",
       "The authorization server does not support obtaining a token using this method."},
      {"invalid_scope", "The requested scope is invalid, unknown, or malformed."},
      {"server_error",
       "The authorization server encountered an unexpected condition that prevented it from "
       "fulfilling the request."},
      {"temporarily_unavailable",
       "The authorization server is currently unable to handle the request due to a temporary "
       "overloading or maintenance of the server."},
      {"unsupported_grant_type",
       "The authorization grant type is not supported by the authorization server."},
      {"invalid_grant",
       "The provided authorization grant (e.g., authorization code, resource owner credentials) "
       "or refresh token is invalid, expired, revoked, does not match the redirection URI used in "
       "the authorization request, or was issued to another client."},
      {"invalid_client",
       "Client authentication failed (e.g., unknown client, no client authentication included, "
       "or unsupported authentication method)."},
  }};
  return deferror;
}

}  // namespace pontrel::support::oauth2
