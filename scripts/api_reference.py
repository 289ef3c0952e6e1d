"""A griffe extension that the API reference (mkdocs.yml) loads, for what griffe reads from a
pybind11 module at run time and for examples written as doctests.

- pybind11 writes a function's signature as the first line of its docstring; it becomes the
  function's parameters and return type. Overloads keep their signatures, as code.
- The submodules pybind11 makes (``_tessaly.operations``) carry their parent's ``__file__``;
  griffe takes them for files it will find on disk, skips them, and then finds nothing.
- A class without a constructor of its own (``Layer``, ``Optimizer``) inherits ``object``'s,
  whose text ("Initialize self...") says nothing about it; it is left out.
- A doctest (lines from ">>>" to a blank line) is shown as code, not as a Markdown quote, and a
  reStructuredText literal block's "::" as ":" (the indented block is Markdown code already).
"""

import ast
import re

import griffe

OVERLOAD = re.compile(r"^\d+\. (?P<signature>.*)$")
LITERAL_BLOCK = re.compile(r"(?<=\S)::$", re.MULTILINE)


class ApiReference(griffe.Extension):
    def on_module_members(self, *, node: ast.AST | griffe.ObjectNode, mod: griffe.Module,
                          agent: griffe.Visitor | griffe.Inspector, **kwargs: object) -> None:
        if not isinstance(node, griffe.ObjectNode) or not isinstance(agent, griffe.Inspector):
            return
        for child in node.children:
            if child.is_module and child.name not in mod.members \
                    and child.alias_target_path == f"{mod.path}.{child.name}":
                inspector = griffe.Inspector(
                    child.name, filepath=None, parent=mod, extensions=agent.extensions,
                    docstring_parser=agent.docstring_parser,
                    docstring_options=agent.docstring_options,
                    lines_collection=agent.lines_collection,
                    modules_collection=agent.modules_collection)
                inspector.inspect_module(child)
                mod.set_member(child.name, inspector.current.module)

    def on_object(self, *, obj: griffe.Object, loader: griffe.GriffeLoader,
                  **kwargs: object) -> None:
        if obj.docstring is None:
            return
        if isinstance(obj, griffe.Function) and obj.analysis == "dynamic":
            take_signature(obj)
        obj.docstring.value = LITERAL_BLOCK.sub(":", fence_doctests(obj.docstring.value))

    def on_class(self, *, cls: griffe.Class, loader: griffe.GriffeLoader,
                 **kwargs: object) -> None:
        # Every pybind11 class has this base; it says nothing about the class.
        cls.bases = [base for base in cls.bases if str(base) != "pybind11_builtins.pybind11_object"]
        init = cls.members.get("__init__")
        if init is not None and init.docstring is not None \
                and init.docstring.value.startswith("Initialize self."):
            del cls.members["__init__"]


def take_signature(func: griffe.Function) -> None:
    assert func.docstring is not None
    first, _, rest = func.docstring.value.partition("\n")
    if not first.startswith(f"{func.name}("):
        return
    if rest.startswith("Overloaded function."):
        func.docstring.value = show_overloads(rest)
        func.parameters = griffe.Parameters(
            griffe.Parameter("args", kind=griffe.ParameterKind.var_positional),
            griffe.Parameter("kwargs", kind=griffe.ParameterKind.var_keyword))
        return
    parsed = parse_signature(first)
    if parsed is None:  # not Python (a default pybind11 cannot print): shown as it was written
        func.docstring.value = f"```python\n{first}\n```\n{rest}"
        return
    func.parameters, func.returns = parsed
    func.docstring.value = rest.strip("\n")


def parse_signature(line: str) -> tuple[griffe.Parameters, str | None] | None:
    try:
        tree = ast.parse(f"def {line}: pass")
    except SyntaxError:
        return None
    definition = tree.body[0]
    assert isinstance(definition, ast.FunctionDef)
    arguments = definition.args
    kinds = griffe.ParameterKind
    listed: list[tuple[ast.arg, griffe.ParameterKind]] = [
        *((a, kinds.positional_only) for a in arguments.posonlyargs),
        *((a, kinds.positional_or_keyword) for a in arguments.args)]
    defaults: list[ast.expr | None] = [None] * (len(listed) - len(arguments.defaults))
    defaults += arguments.defaults
    if arguments.vararg:
        listed.append((arguments.vararg, kinds.var_positional))
        defaults.append(None)
    listed += [(a, kinds.keyword_only) for a in arguments.kwonlyargs]
    defaults += arguments.kw_defaults
    if arguments.kwarg:
        listed.append((arguments.kwarg, kinds.var_keyword))
        defaults.append(None)
    parameters = griffe.Parameters(*(
        griffe.Parameter(
            argument.arg, kind=kind,
            annotation=ast.unparse(argument.annotation) if argument.annotation else None,
            default=ast.unparse(default) if default is not None else None)
        for (argument, kind), default in zip(listed, defaults)))
    returns = ast.unparse(definition.returns) if definition.returns else None
    return parameters, returns


def show_overloads(text: str) -> str:
    lines: list[str] = []
    for line in text.splitlines():
        overload = OVERLOAD.match(line)
        lines += ["```python", overload["signature"], "```"] if overload else [line]
    return "\n".join(lines).strip("\n")


def fence_doctests(text: str) -> str:
    lines, in_example = [], False
    for line in text.splitlines():
        if not in_example and line.lstrip().startswith(">>>"):
            lines.append("```pycon")
            in_example = True
        elif in_example and not line.strip():
            lines.append("```")
            in_example = False
        lines.append(line)
    if in_example:
        lines.append("```")
    return "\n".join(lines)
