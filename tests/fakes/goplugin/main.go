// A plugin written against the Go process-plugin library as Debian packages
// it, to show that such plugins work with the gateway unchanged. It serves
// Initialize, Ping and Call ("report") of plugin.PluginService; Initialize
// dials the gateway's broker ID from "_service_broker_id" and calls the
// management service's ListLLMs there. Built by build.sh at test time.
package main

import (
	"context"
	"encoding/json"
	"strconv"
	"sync"

	goplugin "github.com/hashicorp/go-plugin"
	"google.golang.org/grpc"
	"google.golang.org/grpc/status"

	pb "pontreltest/pluginpb"
)

type service struct {
	pb.UnimplementedPluginServiceServer
	broker *goplugin.GRPCBroker

	mu     sync.Mutex
	config map[string]string
	code   int
	msg    string
}

func (s *service) Initialize(ctx context.Context, req *pb.InitRequest) (*pb.InitResponse, error) {
	code, msg := -1, ""
	if id, ok := req.Config["_service_broker_id"]; ok {
		n, _ := strconv.Atoi(id)
		conn, err := s.broker.Dial(uint32(n))
		if err != nil {
			msg = err.Error()
		} else {
			// An empty request message reads as an empty ListLLMsRequest.
			err = conn.Invoke(ctx, "/pontrel_management.PontrelManagementService/ListLLMs",
				&pb.PingRequest{}, &pb.PingResponse{})
			st, _ := status.FromError(err)
			code, msg = int(st.Code()), st.Message()
			conn.Close()
		}
	}
	s.mu.Lock()
	s.config, s.code, s.msg = req.Config, code, msg
	s.mu.Unlock()
	return &pb.InitResponse{Success: true}, nil
}

func (s *service) Ping(ctx context.Context, req *pb.PingRequest) (*pb.PingResponse, error) {
	return &pb.PingResponse{Timestamp: req.Timestamp, Healthy: true}, nil
}

func (s *service) Call(ctx context.Context, req *pb.CallRequest) (*pb.CallResponse, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	out, _ := json.Marshal(map[string]interface{}{
		"config": s.config, "broker_code": s.code, "broker_message": s.msg,
	})
	return &pb.CallResponse{Success: true, Data: string(out)}, nil
}

type pluginEntry struct {
	goplugin.NetRPCUnsupportedPlugin
}

func (p *pluginEntry) GRPCServer(broker *goplugin.GRPCBroker, s *grpc.Server) error {
	pb.RegisterPluginServiceServer(s, &service{broker: broker})
	return nil
}

func (p *pluginEntry) GRPCClient(context.Context, *goplugin.GRPCBroker, *grpc.ClientConn) (interface{}, error) {
	return nil, nil
}

func main() {
	goplugin.Serve(&goplugin.ServeConfig{
		HandshakeConfig: goplugin.HandshakeConfig{
			ProtocolVersion:  1,
			MagicCookieKey:   "PONTREL_PLUGIN",
			MagicCookieValue: "pontrel-plugin-v1",
		},
		Plugins:    map[string]goplugin.Plugin{"plugin": &pluginEntry{}},
		GRPCServer: goplugin.DefaultGRPCServer,
	})
}
