#include "support/init_all.h"

#include "support/gateway/gateway.h"
#include "support/graphql/type_kind.h"
#include "support/jsonschema/format_checkers.h"
#include "support/nib/nib.h"
#include "support/oauth2/default_errors.h"
#include "support/storage/storage.h"
#include "support/uuid/uuid.h"

namespace pontrel::support {

void InitAll() {
  (void)uuid::Init();
  (void)storage::Init();
  (void)jsonschema::Init();
  (void)oauth2::Init();
  (void)graphql::Init();
  // The identity broker's providers create a certificate manager of the
  // gateway module, so the gateway module comes first.
  (void)gateway::Init();
  (void)nib::Init();
}

}  // namespace pontrel::support
