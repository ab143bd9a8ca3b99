"""Runs scripts/check-structure on small snippets and trees, to know that it catches what it claims
and lets the shapes of today's code pass."""

import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True

_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                       "check-structure")
_LOADER = importlib.machinery.SourceFileLoader("check_structure", _SCRIPT)
_SPEC = importlib.util.spec_from_loader("check_structure", _LOADER)
checker = importlib.util.module_from_spec(_SPEC)
_LOADER.exec_module(checker)

# Each refused snippet with the operator its message must name.
REFUSED = [
    ("auto x = ready ? co_await a() : b;", "?:"),
    ("auto x = ready ? b : co_await a();", "?:"),
    ("auto x = co_await a() ? b : c;", "?:"),
    ("auto r = f(ready ? g(co_await a()) : 0);", "?:"),
    ("auto x = [&]() -> awaitable<void> { co_await f(ready ? a : b); use(x ? co_await g() : 1); };",
     "?:"),
    ("if (ready && co_await a()) {}", "&&"),
    ("if (co_await a() && ready) {}", "&&"),
    ("co_return ready && co_await a();", "&&"),
    ("auto r = g(x, y && h(co_await a()));", "&&"),
    ("auto r = co_await a() && co_await b();", "&&"),
    ("auto x = cond and co_await a();", "&&"),
    ("while (!done || co_await more()) {}", "||"),
    ("bool ok = x ||\n    co_await a();", "||"),
    ("co_await send({1, 2});", "braced"),
    ("co_await send(Request{.id = 1});", "braced"),
    ('co_await send(std::string{"x"});', "braced"),
    ('auto r = co_await client.call("m", Json{{"a", 1}});', "braced"),
    ("co_await std::vector<int>{1, 2}.front();", "braced"),
    ("Foo foo{co_await make()};", "braced"),
    ("co_return Result{co_await make()};", "braced"),
    ("for (auto& item : co_await list(Filter{})) {}", "braced"),
    ("co_await spawn(ex, [&] { co_return; }, Options{});", "braced"),
]

# Shapes that are sound, most of them from today's tree.
ACCEPTED = [
    "auto x = co_await a();",
    "co_await (a() || b());",
    "auto winner = co_await (collect(process, limit) || feed(process, input));",
    "auto x = co_await f(ready ? a : b);",
    "if (x && y) co_await a();",
    "if (a) co_await x(); else co_await y();",
    "if (x || y) { co_await a(); }",
    "while (!error && !parser.is_done()) error = co_await parser.readMore(transport, input);",
    "auto&& x = co_await a();",
    "const auto&& [a, b] = co_await f();",
    "for (auto&& x : co_await list()) { use(x && y); }",
    "co_await runtime.blocking([&] { return T{1}; });",
    "co_await runtime.blocking([&]() mutable { std::vector<int> v{1}; return v; });",
    "co_await spawn(ex, [&]() -> boost::asio::awaitable<void> { co_return; }, use_awaitable);",
    "co_await g([&]() noexcept { return a && b; });",
    "co_await g([=, this](int x) { return T{x}; });",
    "auto f = [&](auto&& v) -> awaitable<void> { co_await g(v); };",
    "Request request{.id = 1};\nco_await send(request);",
    "auto x = a ? b : c; co_await f(x);",
    "f(a && b, x); co_await g();",
    "awaitable<void> Foo::run() const { if (a && b) { co_await c(); } }",
    "auto Foo::run() -> awaitable<Result<>> { co_await c(); co_return Result<>{}; }",
    "namespace q::s { awaitable<void> f() { co_await g(); } }",
    "struct A : B<int> { awaitable<void> f() { co_await g(); } };",
    "switch (x) { case 1: co_await a(); break; default: { co_await b(); } }",
    "try { co_await x(); } catch (...) { ok = a && b; }",
    "auto n = 1'000'000; co_await f(n);",
    "// co_await a() && b\nco_await c();",
    "/* co_await f({1}) */ co_await c();",
    'auto s = "co_await a && b ? {"; co_await c(s);',
    'auto s = R"x(co_await {a} ")x"; co_await c(s);',
    "#define AWAIT_BOTH(a, b) co_await a && co_await b\nco_await c();",
]


class CoroutineShapes(unittest.TestCase):
    def test_refuses_each_shape_with_its_operator(self):
        for snippet, shape in REFUSED:
            with self.subTest(snippet=snippet):
                found = checker.coroutine_problems(snippet)
                self.assertTrue(found)
                for _, message in found:
                    self.assertIn(shape, message)
                    self.assertIn("named local", message)

    def test_accepts_sound_shapes(self):
        for snippet in ACCEPTED:
            with self.subTest(snippet=snippet):
                self.assertEqual(checker.coroutine_problems(snippet), [])

    def test_reports_the_line_of_the_co_await(self):
        text = "awaitable<void> f() {\n  // a\n  auto x = ok &&\n      co_await a();\n}\n"
        self.assertEqual([line for line, _ in checker.coroutine_problems(text)], [4])


def _tree(files):
    """A checkout in a temporary folder, with the given files (path: text)."""
    root = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(root.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as file:
            file.write(textwrap.dedent(text))
    return root


_LAYERS = """\
    # Lower layers first.
    add_subdirectory(shared)
    add_subdirectory(gateway)
    add_subdirectory(front)
    # add_subdirectory(ignored)
    """


class Layers(unittest.TestCase):
    def check(self, files):
        with _tree({"src/CMakeLists.txt": _LAYERS, **files}) as root:
            return [str(problem) for problem in checker.check(root)]

    def test_reads_the_order_from_the_cmake_list(self):
        with _tree({"src/CMakeLists.txt": _LAYERS}) as root:
            self.assertEqual(checker.layer_order(os.path.join(root, "src")),
                             ["shared", "gateway", "front", "main"])

    def test_accepts_includes_of_the_same_and_lower_layers(self):
        self.assertEqual(self.check({
            "src/shared/net/stream.h": '#include "shared/log.h"\n#include <boost/asio.hpp>\n',
            "src/shared/log.h": "",
            "src/gateway/a.cpp": '#include "gateway/a.h"\n#include "shared/net/stream.h"\n',
            "src/gateway/a.h": "",
            "src/front/sub/b.cpp": '#include "c.h"\n#include "gateway/a.h"\n',
            "src/front/sub/c.h": "",
            "src/main.cpp": '#include "front/sub/c.h"\n#include "stamp.h"\n',
            "src/stamp.h": "",
        }), [])

    def test_refuses_includes_of_higher_layers_with_file_and_line(self):
        found = self.check({
            "src/shared/net/stream.h": '#pragma once\n\n#include "gateway/a.h"\n',
            "src/gateway/a.h": '// #include "front/b.h"\n/*\n#include "front/b.h"\n*/\n',
            "src/gateway/c.cpp": '#include <front/b.h>\n  #  include "front/b.h"\n',
            "src/front/b.h": '#include "stamp.h"\n',
            "src/stamp.h": "",
        })
        self.assertEqual([problem.split(": ")[0] for problem in found], [
            "src/front/b.h:1", "src/gateway/c.cpp:1", "src/gateway/c.cpp:2",
            "src/shared/net/stream.h:3"])
        self.assertIn('shared includes "gateway/a.h" of gateway, a higher layer', found[3])
        self.assertIn("shared, gateway, front, main", found[3])
        self.assertIn("let shared own a small interface that gateway implements", found[3])

    def test_refuses_a_folder_out_of_the_order_and_includes_outside_src(self):
        found = self.check({
            "src/extra/x.h": "",
            "src/shared/y.h": '#include "../../tests/support/z.h"\n',
            "tests/support/z.h": "",
        })
        self.assertEqual(len(found), 2, found)
        self.assertIn("src/extra/x.h:1: src/extra/ has no place among the layers: add "
                      "add_subdirectory(extra)", found[0])
        self.assertIn("src/shared/y.h:1:", found[1])
        self.assertIn("reaches outside src/", found[1])

    def test_refuses_links_to_higher_layers(self):
        found = self.check({
            "src/shared/CMakeLists.txt": "quillmesh_library(q_shared LINK OpenSSL::Crypto)\n",
            "src/gateway/CMakeLists.txt": "quillmesh_library(q_gateway LINK q_shared)\n\n"
                                          "target_link_libraries(q_gateway PRIVATE q_front)\n",
            "src/front/CMakeLists.txt": "quillmesh_library(q_front RECURSE LINK\n  q_gateway\n)\n",
        })
        self.assertEqual(len(found), 1, found)
        self.assertIn("src/gateway/CMakeLists.txt:3: gateway links q_front of front", found[0])

    def test_checks_co_await_in_every_compiled_folder(self):
        found = self.check({
            "src/shared/a.cpp": "awaitable<void> f() { co_await g(T{}); }\n",
            "tests/shared/a_test.cpp": "awaitable<void> f() { bool x = y || co_await g(); }\n",
            "bench/b.cpp": "awaitable<void> f() { auto x = co_await g(); }\n",
            "build/c.cpp": "awaitable<void> f() { co_await g(T{}); }\n",
        })
        self.assertEqual([problem.split(": ")[0] for problem in found],
                         ["src/shared/a.cpp:1", "tests/shared/a_test.cpp:1"])


class Namespaces(unittest.TestCase):
    def problems(self, text, relative):
        return [line for line, _ in checker.namespace_problems(textwrap.dedent(text), relative)]

    def test_accepts_the_folders_namespace_and_those_nested_in_it(self):
        self.assertEqual(self.problems("""\
            namespace quillmesh::front::forwarding {
            class Router;
            }
            namespace quillmesh::desktop {
            struct Service;
            class Host;
            }
            namespace quillmesh::session::router {
            namespace {
            namespace fs = std::filesystem;
            }
            namespace skills {}
            }  // namespace quillmesh::session::router
            namespace quillmesh::session::router::gst {
            int x;
            }
            """, "session/router/a.cpp"), [])
        self.assertEqual(self.problems("namespace quillmesh { int main(); }", "main.cpp"), [])

    def test_refuses_another_namespace_with_its_line(self):
        text = """\
            // namespace quillmesh::shared {
            namespace quillmesh::shared {
            int x;
            }
            namespace quillmesh::session::routers {
            int y;
            }
            namespace quillmesh {
            namespace session::router {
            int z;
            }
            }
            """
        self.assertEqual(self.problems(text, "session/router/a.h"), [2, 5, 8])
        message = checker.namespace_problems(textwrap.dedent(text), "session/router/a.h")[0][1]
        self.assertIn("namespace quillmesh::shared: a file of src/session/router/ defines its names "
                      "in quillmesh::session::router", message)

    def test_checks_the_files_of_src_only(self):
        with _tree({"src/CMakeLists.txt": _LAYERS,
                    "src/shared/net/a.h": "namespace quillmesh::shared { int x; }\n",
                    "tests/shared/a_test.cpp": "namespace quillmesh::test { int x; }\n"}) as root:
            found = [str(problem) for problem in checker.check(root)]
        self.assertEqual([problem.split(": ")[0] for problem in found], ["src/shared/net/a.h:1"])


if __name__ == "__main__":
    unittest.main()
