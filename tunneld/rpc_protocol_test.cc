/*
 * Checks the protocol as exact text, so member order, the echoed id and the closing line feed all
 * count. One table holds lines that must fail, each with its reply or none; a second holds lines
 * that must parse, with the fields expected of the call. The last test renders each kind of result
 * into a full reply line.
 */
#include "tunneld/rpc_protocol.h"

#include <gtest/gtest.h>

namespace mosslark::tunneld {
namespace {

TEST(RpcProtocolTest, MalformedRequestsGetTheirErrorAndNotificationsNone) {
  // This text and the next carry a null id, for requests that fail before a usable id has been
  // read.
  const std::string parse = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}\n";
  const std::string invalid =
      "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":null}\n";
  struct Case {
    std::string line;
    // Empty where the request has no id, so its unknown method or bad parameters must go
    // unanswered. The listTunnels case with "id":null has the same kind of fault but does get a
    // reply, with a null id.
    std::optional<std::string> reply;
  } cases[] = {
      {"not json", parse},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1", parse},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":\"\xff\"}", parse},  // not UTF-8
      {"[]", invalid},
      {"[{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}]", invalid},
      {"42", invalid},
      {"{\"method\":\"ping\",\"id\":1}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":1}\n"},
      {"{\"jsonrpc\":\"1.0\",\"method\":\"ping\",\"id\":\"a\"}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":\"a\"}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":7,\"id\":2}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":2}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":{}}", invalid},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":\"x\",\"id\":3}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"},\"id\":3}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"Ping\",\"id\":4}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":4}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"shutdown\"}", std::nullopt},  // a notification
      {"{\"jsonrpc\":\"2.0\",\"method\":\"openTunnel\",\"id\":5}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"Invalid params\"},\"id\":5}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"openTunnel\",\"params\":{\"udid\":7},\"id\":5}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"Invalid params\"},\"id\":5}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"closeTunnel\",\"params\":{\"udid\":\"A\",\"x\":1},\"id\":5}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"Invalid params\"},\"id\":5}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"listTunnels\",\"params\":[1],\"id\":null}",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"Invalid params\"},\"id\":null}\n"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":{\"a\":1}}", std::nullopt},
  };
  // A batch array gets one plain error, not one per element, and an object as id is refused with a
  // null id although the rest of that request is valid.
  for (const Case& c : cases) {
    RpcParsed parsed = parseRequestLine(c.line);
    // Checked beside the reply because a faulty notification leaves both members empty, and only
    // the missing call shows that it was refused.
    EXPECT_FALSE(parsed.call) << c.line;
    EXPECT_EQ(parsed.errorLine, c.reply) << c.line;
  }
}

TEST(RpcProtocolTest, WellFormedCallsKeepTheirMethodUdidAndId) {
  struct Case {
    std::string line;
    RpcMethod method;
    std::string udid;
    // Json(nullptr) and std::nullopt are different expectations: the first is an id sent as null,
    // the second a notification.
    std::optional<Json> id;
  } cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}", RpcMethod::kPing, "", Json(1)},
      {"{\"id\":\"x\",\"method\":\"ping\",\"params\":[],\"jsonrpc\":\"2.0\"}", RpcMethod::kPing, "", Json("x")},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"listTunnels\",\"params\":{},\"id\":null}", RpcMethod::kListTunnels, "",
       Json(nullptr)},
      {"  {\"jsonrpc\":\"2.0\",\"method\":\"openTunnel\",\"params\":{\"udid\":\"ABCDEF12\"},\"id\":2.5}\r",
       RpcMethod::kOpenTunnel, "ABCDEF12", Json(2.5)},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"closeTunnel\",\"params\":{\"udid\":\"\\u00e9\"}}", RpcMethod::kCloseTunnel,
       "\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    RpcParsed parsed = parseRequestLine(c.line);
    // An assertion, since the lines below dereference call; a failure here also skips the
    // remaining cases.
    ASSERT_TRUE(parsed.call) << c.line;
    EXPECT_EQ(parsed.call->method, c.method) << c.line;
    EXPECT_EQ(parsed.call->udid, c.udid) << c.line;
    EXPECT_EQ(parsed.call->id, c.id) << c.line;
  }
}

TEST(RpcProtocolTest, ResultsHaveTheirFixedShapes) {
  // The version text is spelled out, so changing kVersionText means changing this line as well.
  EXPECT_EQ(resultLine(Json(1), pingResult(kVersionText)), "{\"jsonrpc\":\"2.0\",\"result\":\"MossLarkTunneld 0.1 (CW-548)\",\"id\":1}\n");
  EXPECT_EQ(resultLine(Json("a"), openResult({28100, std::nullopt})),
            "{\"jsonrpc\":\"2.0\",\"result\":{\"port\":28100,\"error\":null},\"id\":\"a\"}\n");
  // A refused tunnel is still a JSON-RPC result, not an error object: the port is 0 and the reason
  // sits in the result's own error member.
  EXPECT_EQ(resultLine(Json(2), openResult({0, "invalid udid"})),
            "{\"jsonrpc\":\"2.0\",\"result\":{\"port\":0,\"error\":\"invalid udid\"},\"id\":2}\n");
  EXPECT_EQ(resultLine(Json(nullptr), closeResult()), "{\"jsonrpc\":\"2.0\",\"result\":null,\"id\":null}\n");
  EXPECT_EQ(resultLine(Json(3), listResult({})), "{\"jsonrpc\":\"2.0\",\"result\":[],\"id\":3}\n");
  // The quote inside the name must come out escaped, or the line would no longer be valid JSON.
  EXPECT_EQ(resultLine(Json(3), listResult({"A\"B"})), "{\"jsonrpc\":\"2.0\",\"result\":[\"A\\\"B\"],\"id\":3}\n");
}

}  // namespace
}  // namespace mosslark::tunneld
