// The schemas are in the process-wide registry before main runs, under the
// file names that peers use, although this executable (like the gateway)
// refers to none of their generated symbols: it links the object library
// exactly as the gateway binary does.

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// Generated code registers its files in this pool during static initialization. The pool lives as
// long as the process, so the reference and the descriptors taken from it stay valid.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// Counts the message itself and, recursively, everything nested in it. A map field adds one to the
// total, because protobuf represents its entries as a generated nested message.
int CountMessageTypes(const Descriptor& message) {
  int count = 1;
  for (int i = 0; i < message.nested_type_count(); ++i) {
    count += CountMessageTypes(*message.nested_type(i));
  }
  return count;
}

// Exceeds the file's own message count only by nested types: 83 top-level messages and 109 in all
// mean 26 nested ones in proto/plugin.proto.
int CountMessageTypes(const FileDescriptor& file) {
  int count = 0;
  for (int i = 0; i < file.message_type_count(); ++i) {
    count += CountMessageTypes(*file.message_type(i));
  }
  return count;
}

// Starts from the enums declared directly in the message, not from 1, because the message itself
// is no enum.
int CountEnums(const Descriptor& message) {
  int count = message.enum_type_count();
  for (int i = 0; i < message.nested_type_count(); ++i) {
    count += CountEnums(*message.nested_type(i));
  }
  return count;
}

// Adds the enums at file level to those declared inside messages at any depth.
int CountEnums(const FileDescriptor& file) {
  int count = file.enum_type_count();
  for (int i = 0; i < file.message_type_count(); ++i) count += CountEnums(*file.message_type(i));
  return count;
}

// The expected shape of one schema file. A deliberate change to a schema, such as a new message or
// import, must be matched by its row here.
struct FileCase {
  const char* name;
  const char* package;
  int top_level_messages;
  int message_types;  // with nested map entries
  int enums;
  int services;
  // In import order, since the vectors are compared element by element.
  std::vector<std::string> dependencies;
};

// Names are exact lookup keys, directory included: the management service is registered under
// "pontrel/proto/", while the other files have no such prefix.
const FileCase kFiles[] = {
    {"proto/common.proto", "pontrel", 19, 20, 3, 0, {"google/protobuf/timestamp.proto"}},
    {"proto/config_sync.proto",
     "pontrel",
     29,
     32,
     1,
     1,
     {"proto/common.proto", "google/protobuf/empty.proto", "google/protobuf/timestamp.proto"}},
    {"proto/plugin.proto", "plugin", 83, 109, 3, 1, {}},
    {"pontrel/proto/pontrel_management/service.proto",
     "pontrel_management",
     30,
     32,
     0,
     1,
     {"google/protobuf/timestamp.proto"}},
    {"proto/plugin_events.proto", "plugin_events", 6, 6, 0, 1, {}},
    {"proto/config_provider.proto", "config_provider", 6, 6, 0, 1, {}},
    {"proto/loomdesk_management/loomdesk_management.proto",
     "loomdesk_management",
     218,
     226,
     0,
     1,
     {"google/protobuf/timestamp.proto"}},
};

TEST(SchemaRegistryTest, EveryFileIsRegisteredWithItsTypes) {
  for (const FileCase& c : kFiles) {
    SCOPED_TRACE(c.name);
    const FileDescriptor* file = Pool().FindFileByName(c.name);
    // Fatal, because the lines below dereference the file. It also ends the loop, so the files
    // after a missing one are not examined.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), c.package);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->message_type_count(), c.top_level_messages);
    EXPECT_EQ(CountMessageTypes(*file), c.message_types);
    EXPECT_EQ(CountEnums(*file), c.enums);
    EXPECT_EQ(file->service_count(), c.services);
    EXPECT_EQ(file->extension_count(), 0);
    std::vector<std::string> dependencies;
    for (int i = 0; i < file->dependency_count(); ++i) {
      dependencies.push_back(file->dependency(i)->name());
    }
    EXPECT_EQ(dependencies, c.dependencies);
  }
}

// Lists names by descriptor index, which is the order of declaration in the schema file.
std::vector<std::string> MethodNames(const ServiceDescriptor& service) {
  std::vector<std::string> names;
  for (int i = 0; i < service.method_count(); ++i) names.push_back(service.method(i)->name());
  return names;
}

TEST(SchemaRegistryTest, ServicesListTheirMethodsInOrder) {
  struct Case {
    const char* service;
    const char* file;
    std::vector<std::string> methods;
  };
  // The order of methods counts as well as their names: swapping two of them in a schema fails the
  // comparison. The Loomdesk service is left to a test of its own, which checks its method count
  // and its first and last names.
  const Case cases[] = {
      {"pontrel.ConfigurationSyncService",
       "proto/config_sync.proto",
       {"RegisterEdge", "GetFullConfiguration", "SubscribeToChanges", "SendHeartbeat",
        "UnregisterEdge", "ValidateToken", "SendAnalyticsPulse", "SendPluginControlBatch"}},
      {"plugin.PluginService",
       "proto/plugin.proto",
       {"Initialize",
        "Ping",
        "Shutdown",
        "ProcessPreAuth",
        "Authenticate",
        "GetAppByCredential",
        "GetUserByCredential",
        "ProcessPostAuth",
        "OnBeforeWriteHeaders",
        "OnBeforeWrite",
        "OnStreamComplete",
        "HandleProxyLog",
        "HandleAnalytics",
        "HandleBudgetUsage",
        "GetAsset",
        "ListAssets",
        "GetManifest",
        "Call",
        "PortalCall",
        "GetConfigSchema",
        "HandleAgentMessage",
        "GetObjectHookRegistrations",
        "HandleObjectHook",
        "ExecuteScheduledTask",
        "AcceptEdgePayload",
        "GetEndpointRegistrations",
        "HandleEndpointRequest",
        "HandleEndpointRequestStream",
        "GetResourceTypeRegistrations",
        "ListResourceInstances",
        "GetResourceInstance",
        "ValidateResourceSelection",
        "CreateResourceInstance",
        "OpenSession",
        "CloseSession"}},
      {"pontrel_management.PontrelManagementService",
       "pontrel/proto/pontrel_management/service.proto",
       {"ListLLMs", "GetLLM", "ListApps", "GetApp", "StoreApp", "GetBudgetStatus",
        "ListModelPrices", "GetModelPrice", "ValidateCredential", "WritePluginKV",
        "ReadPluginKV", "DeletePluginKV", "QueueControlPayload"}},
      {"plugin_events.PluginEventService",
       "proto/plugin_events.proto",
       {"Publish", "Subscribe", "Unsubscribe"}},
      {"config_provider.ConfigProviderService",
       "proto/config_provider.proto",
       {"GetConfigSchema", "GetManifest", "Ping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    const ServiceDescriptor* service = Pool().FindServiceByName(c.service);
    ASSERT_NE(service, nullptr);
    // Ties the service to its file, so a service moved to another file is noticed even when its
    // full name stays the same.
    EXPECT_EQ(service->file()->name(), c.file);
    EXPECT_EQ(MethodNames(*service), c.methods);
  }
}

TEST(SchemaRegistryTest, StreamingKindsOfMethods) {
  struct Case {
    const char* method;
    bool client_streaming;
    bool server_streaming;
  };
  // SubscribeToChanges is the one row that streams both ways. HandleEndpointRequest and
  // HandleEndpointRequestStream stand together because only the second streams its response.
  const Case cases[] = {
      {"pontrel.ConfigurationSyncService.SubscribeToChanges", true, true},
      {"pontrel.ConfigurationSyncService.RegisterEdge", false, false},
      {"plugin.PluginService.HandleAgentMessage", false, true},
      {"plugin.PluginService.HandleEndpointRequestStream", false, true},
      {"plugin.PluginService.HandleEndpointRequest", false, false},
      {"plugin_events.PluginEventService.Subscribe", false, true},
      {"loomdesk_management.LoomdeskManagementService.CallLLM", false, true},
      {"loomdesk_management.LoomdeskManagementService.ExecuteTool", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const MethodDescriptor* method = Pool().FindMethodByName(c.method);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->client_streaming(), c.client_streaming);
    EXPECT_EQ(method->server_streaming(), c.server_streaming);
  }
  // Of the 35 plugin operations exactly the two above stream.
  const ServiceDescriptor* plugin = Pool().FindServiceByName("plugin.PluginService");
  ASSERT_NE(plugin, nullptr);
  int streaming = 0;
  for (int i = 0; i < plugin->method_count(); ++i) {
    // The bool adds 1 for a method that streams its response, so a new streaming method changes
    // the total even without a row above.
    streaming += plugin->method(i)->server_streaming();
  }
  EXPECT_EQ(streaming, 2);
}

TEST(SchemaRegistryTest, ManagementProtocolIsRegisteredThoughNothingCallsIt) {
  const ServiceDescriptor* service =
      Pool().FindServiceByName("loomdesk_management.LoomdeskManagementService");
  ASSERT_NE(service, nullptr);
  // Fatal, because the indexes below rely on it: with 91 methods the last one is 90.
  ASSERT_EQ(service->method_count(), 91);
  EXPECT_EQ(service->method(0)->name(), "ListPlugins");
  EXPECT_EQ(service->method(90)->name(), "RegisterPermissionResources");
  for (int i = 0; i < service->method_count(); ++i) {
    SCOPED_TRACE(service->method(i)->name());
    EXPECT_FALSE(service->method(i)->client_streaming());
    // The expected value is itself a comparison: true for CallLLM and false for the other 90
    // methods.
    EXPECT_EQ(service->method(i)->server_streaming(), service->method(i)->name() == "CallLLM");
  }

  const Descriptor* context = Pool().FindMessageTypeByName("loomdesk_management.PluginContext");
  ASSERT_NE(context, nullptr);
  // Guards the two field lookups that follow.
  ASSERT_EQ(context->field_count(), 2);
  EXPECT_EQ(context->field(0)->name(), "plugin_id");
  EXPECT_EQ(context->field(1)->name(), "method_scope");

  // Taken from the message, so the counts below cover the file that declares PluginContext. The
  // loop visits top-level messages only, which leaves out the generated map entries.
  const FileDescriptor* file = context->file();
  int optional_fields = 0;
  int messages_with_optional = 0;
  int maps = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    // Optional fields are the only one-ofs of the schema.
    EXPECT_EQ(message->real_oneof_decl_count(), 0) << message->name();
    // Counted per message to feed two totals: a message with three optional fields adds 3 to
    // optional_fields but 1 to messages_with_optional.
    int optional_here = 0;
    for (int f = 0; f < message->field_count(); ++f) {
      // True only for fields written with the optional keyword; a plain proto3 field does not
      // count.
      optional_here += message->field(f)->has_optional_keyword();
      maps += message->field(f)->is_map();
      // Numbers must run from 1 without gaps in declaration order: the field at index 0 has number
      // 1. Removing a field from the middle without renumbering would fail here.
      EXPECT_EQ(message->field(f)->number(), f + 1) << message->name();
    }
    optional_fields += optional_here;
    messages_with_optional += optional_here > 0;
  }
  EXPECT_EQ(optional_fields, 24);
  const auto* is_active =
      Pool().FindFieldByName("loomdesk_management.ListPluginsRequest.is_active");
  ASSERT_NE(is_active, nullptr);
  // Protobuf places a proto3 optional field in a synthetic one-of named after the field with a
  // leading underscore. containing_oneof returns it, although real_oneof_decl_count above leaves
  // it out.
  ASSERT_NE(is_active->containing_oneof(), nullptr);
  EXPECT_EQ(is_active->containing_oneof()->name(), "_is_active");
  EXPECT_EQ(messages_with_optional, 18);
  EXPECT_EQ(maps, 8);
}

// An index is the zero-based position among a file's top-level messages, so inserting a message
// shifts every one after it.
TEST(SchemaRegistryTest, MessagesStandAtTheirIndexInTheFile) {
  struct Case {
    const char* message;
    int index;
  };
  // Several rows pin the end of a file: 82 is the last of the 83 messages of proto/plugin.proto,
  // and 29 the last of 30 in the management service. Package "pontrel" spans two files, which is
  // why two of its messages have index 0.
  const Case cases[] = {
      {"plugin.InitRequest", 0},
      {"plugin.PluginContext", 6},
      {"plugin.AgentMessageChunk", 45},
      {"plugin.EdgePayloadResponse", 59},
      {"plugin.OpenSessionResponse", 61},
      {"plugin.EndpointResponseChunk", 69},
      {"plugin.CreateResourceInstanceResponse", 82},
      {"pontrel.LLMConfig", 0},
      {"pontrel.ConfigurationSnapshot", 14},
      {"pontrel.ResourceInstanceSnapshot", 18},
      {"pontrel.EdgeRegistrationRequest", 0},
      {"pontrel.PluginPayloadError", 28},
      {"pontrel_management.PluginContext", 0},
      {"pontrel_management.QueueControlPayloadResponse", 29},
      {"loomdesk_management.CreateNotificationRequest", 0},
      {"loomdesk_management.PluginInfo", 15},
      {"loomdesk_management.GetChatRecordsPerDayRequest", 142},
      {"loomdesk_management.ListModelPricesRequest", 157},
      {"loomdesk_management.GetAvailableLLMDriversRequest", 181},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Descriptor* message = Pool().FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->index(), c.index);
  }
}

TEST(SchemaRegistryTest, FramesAreOneofsOfAllTheirFields) {
  struct Case {
    const char* message;
    int members;
  };
  // The range is a braced list of temporaries, which stays alive for the whole loop.
  for (const Case& c : {Case{"pontrel.EdgeMessage", 6}, Case{"pontrel.ControlMessage", 7}}) {
    SCOPED_TRACE(c.message);
    const Descriptor* frame = Pool().FindMessageTypeByName(c.message);
    ASSERT_NE(frame, nullptr);
    // Exactly one one-of must exist before index 0 is read below.
    ASSERT_EQ(frame->real_oneof_decl_count(), 1);
    EXPECT_EQ(frame->oneof_decl(0)->name(), "message");
    EXPECT_EQ(frame->oneof_decl(0)->field_count(), c.members);
    // Together with the previous check this shows that no field lies outside the one-of: both
    // counts must equal the same number, 6 for EdgeMessage and 7 for ControlMessage.
    EXPECT_EQ(frame->field_count(), c.members);
  }
}

// One pool cannot hold two definitions of the same full name, and proto/plugin.proto uses package
// "plugin" as well. A message or service added there under one of these names would clash once
// both are linked into one program.
TEST(SchemaRegistryTest, FrameworkHandshakeNamesStayFree) {
  // The process-plugin framework declares these in package "plugin" itself.
  for (const char* name : {"plugin.ConnInfo", "plugin.Empty", "plugin.StdioData"}) {
    EXPECT_EQ(Pool().FindMessageTypeByName(name), nullptr) << name;
  }
  // Services need their own lookup: FindMessageTypeByName returns null for a service name, so the
  // loop above would pass whether or not the service existed.
  for (const char* name : {"plugin.GRPCBroker", "plugin.GRPCController", "plugin.GRPCStdio"}) {
    EXPECT_EQ(Pool().FindServiceByName(name), nullptr) << name;
  }
}

TEST(SchemaRegistryTest, JSONNamesAreLowerCamelCase) {
  struct Case {
    const char* field;
    const char* json_name;
  };
  // The default JSON name drops each underscore and capitalizes the letter after it, so
  // "api_key_encrypted" becomes "apiKeyEncrypted". An explicit json_name option in the schema
  // would replace it and show up here.
  const Case cases[] = {
      {"pontrel.LLMConfig.api_key_encrypted", "apiKeyEncrypted"},
      {"plugin.PluginContext.request_id", "requestId"},
      {"plugin_events.SubscribeRequest.subscribe_all", "subscribeAll"},
      {"config_provider.GetManifestResponse.manifest_json", "manifestJson"},
      {"loomdesk_management.CreateNotificationRequest.notification_id", "notificationId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Looked up by full name: package, message and field, joined by dots.
    const auto* field = Pool().FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->json_name(), c.json_name);
  }
}

}  // namespace
