#!/usr/bin/env python3
"""Stand-in for the coding-agent tool's cloud Messages API, on loopback.

The real tool talks to its vendor's cloud, which tests cannot reach. This
stand-in speaks the same wire format (POST /v1/messages, streamed server-sent
events) and follows a small script read from the task's prompt:

  "WRITE <path> :: <text>"  first turn: a Write tool_use of <text> to <path>
  "WRITES <path> :: <a> :: <b> ..."
                            one Write of <path> per turn, <a> first, then <b>, ...
  "READ <path>"             first turn: a Read tool_use for <path>
  "GREP <pattern> <folder>" first turn: a Grep tool_use for <pattern> over <folder>
  "WAIT"                    holds the reply until the tool goes away
  anything else             a plain text answer

After a tool result comes back it answers with text ending the turn. Requests
without tools (the tool's own side questions) get a short text. Every request
body is appended as one JSON line to the log file given as the first argument;
the chosen port is printed on the first line of standard output.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
log_lock = threading.Lock()


def text_of(content):
    if isinstance(content, str):
        return content
    out = []
    for block in content or []:
        if isinstance(block, dict):
            if block.get('type') == 'text':
                out.append(block.get('text', ''))
            elif block.get('type') == 'tool_result':
                out.append(text_of(block.get('content')))
    return '\n'.join(out)


def first_prompt(messages):
    for m in messages:
        if m.get('role') == 'user':
            for line in text_of(m.get('content')).splitlines():
                line = line.strip()
                if line.startswith(('WRITE ', 'WRITES ', 'READ ', 'GREP ', 'WAIT')):
                    return line
    return ''


def has_tool_result(messages):
    last = messages[-1] if messages else {}
    content = last.get('content')
    return isinstance(content, list) and any(isinstance(b, dict) and b.get('type') == 'tool_result' for b in content)


def tool_results(messages):
    n = 0
    for m in messages:
        content = m.get('content')
        if isinstance(content, list):
            n += sum(1 for b in content if isinstance(b, dict) and b.get('type') == 'tool_result')
    return n


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(404)
        self.send_header('Content-Length', '0')
        self.end_headers()

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        length = int(self.headers.get('Content-Length') or 0)
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw or b'{}')
        except ValueError:
            body = {}
        with log_lock, open(LOG, 'a') as f:
            f.write(json.dumps({'path': self.path, 'body': body}) + '\n')
        if not self.path.startswith('/v1/messages') or self.path.startswith('/v1/messages/count_tokens'):
            data = json.dumps({'input_tokens': 10} if 'count_tokens' in self.path else {}).encode()
            self.send_response(200)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        messages = body.get('messages') or []
        model = body.get('model', 'stand-in')
        script = first_prompt(messages) if body.get('tools') else ''
        if script == 'WAIT':
            self.hold()
            return
        if script.startswith('WRITES '):
            path, *contents = script[len('WRITES '):].split(' :: ')
            turn = tool_results(messages)
            if turn < len(contents):
                self.stream(model, tool=('Write', {'file_path': path, 'content': contents[turn]}), tool_id=turn + 1)
            else:
                self.stream(model, text='Done.')
            return
        if script and not has_tool_result(messages):
            verb, _, rest = script.partition(' ')
            if verb == 'WRITE':
                path, _, content = rest.partition(' :: ')
                self.stream(model, tool=('Write', {'file_path': path, 'content': content or 'written by the stand-in\n'}))
            elif verb == 'GREP':
                pattern, _, folder = rest.partition(' ')
                self.stream(model, tool=('Grep', {'pattern': pattern, 'path': folder.strip(), 'output_mode': 'content'}))
            else:
                self.stream(model, tool=('Read', {'file_path': rest.strip()}))
            return
        self.stream(model, text='Done.' if script else 'ok')

    def hold(self):
        # Keep the request open until the client is gone; the test stops the task meanwhile.
        self.send_response(200)
        self.send_header('Content-Type', 'text/event-stream')
        self.end_headers()
        try:
            for _ in range(600):
                self.wfile.write(b': waiting\n\n')
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass
        self.close_connection = True

    def stream(self, model, text=None, tool=None, tool_id=1):
        events = []
        msg = {'id': 'msg_standin', 'type': 'message', 'role': 'assistant', 'model': model, 'content': [],
               'stop_reason': None, 'stop_sequence': None, 'usage': {'input_tokens': 10, 'output_tokens': 1}}
        events.append(('message_start', {'type': 'message_start', 'message': msg}))
        if tool:
            name, args = tool
            events.append(('content_block_start', {'type': 'content_block_start', 'index': 0,
                                                   'content_block': {'type': 'tool_use', 'id': f'toolu_standin{tool_id}', 'name': name, 'input': {}}}))
            events.append(('content_block_delta', {'type': 'content_block_delta', 'index': 0,
                                                   'delta': {'type': 'input_json_delta', 'partial_json': json.dumps(args)}}))
            stop = 'tool_use'
        else:
            events.append(('content_block_start', {'type': 'content_block_start', 'index': 0,
                                                   'content_block': {'type': 'text', 'text': ''}}))
            events.append(('content_block_delta', {'type': 'content_block_delta', 'index': 0,
                                                   'delta': {'type': 'text_delta', 'text': text}}))
            stop = 'end_turn'
        events.append(('content_block_stop', {'type': 'content_block_stop', 'index': 0}))
        events.append(('message_delta', {'type': 'message_delta', 'delta': {'stop_reason': stop, 'stop_sequence': None},
                                         'usage': {'output_tokens': 12}}))
        events.append(('message_stop', {'type': 'message_stop'}))
        data = b''.join(f'event: {name}\ndata: {json.dumps(ev)}\n\n'.encode() for name, ev in events)
        self.send_response(200)
        self.send_header('Content-Type', 'text/event-stream')
        self.send_header('Cache-Control', 'no-cache')
        self.send_header('request-id', 'req_standin')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(('127.0.0.1', 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
