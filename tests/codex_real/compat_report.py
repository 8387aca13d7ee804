"""The report of scripts/codex-compat.sh: `compat_report.py <pinned runs> [<newest runs>]`, each folder
holding, per road, <road>.json (the road's observations), <road>.log and <road>.status. Prints what the
newest Codex did differently from the pinned one; exits 1 when a road failed with the newest."""

import json
import sys
from pathlib import Path

ROADS = ("config", "install")
LISTS = (("features", "feature flags (`codex features list`)"),
         ("warnings", "warnings the tool printed"),
         ("refused", "connections beyond the relay, refused by the fence"),
         ("relay_requests", "requests to the relay"))


def load(folder):
    runs = {}
    for road in ROADS:
        path = Path(folder) / f"{road}.json"
        observed = json.loads(path.read_text()) if path.exists() else {"steps": {}}
        observed["status"] = int((Path(folder) / f"{road}.status").read_text())
        observed["log"] = (Path(folder) / f"{road}.log").read_text()
        runs[road] = observed
    return runs


def first_line(text):
    return (text or "").strip().splitlines()[0] if (text or "").strip() else ""


def main(pinned_dir, newest_dir=None):
    pinned = load(pinned_dir)
    newest = load(newest_dir) if newest_dir else pinned
    old_version = pinned["config"].get("version")
    new_version = newest["config"].get("version")
    print(f"Codex compatibility: pinned {old_version}, tried {new_version}"
          + ("" if newest_dir else " (the same version: one run)"))
    print(f"network namespace: {'yes' if newest['config'].get('isolated') else 'no (fence only)'}")
    failed = False
    for road in ROADS:
        run, before = newest[road], pinned[road]
        verdict = "passed" if run["status"] == 0 else "FAILED"
        failed |= run["status"] != 0
        was = "" if not newest_dir else f" (pinned: {'passed' if before['status'] == 0 else 'FAILED'})"
        print(f"\n{road} road: {verdict}{was}")
        # Steps named "<corpus file>: <step>" are shown one line per file unless one of them failed or changed.
        groups = {}
        for step, result in run["steps"].items():
            groups.setdefault(step.split(": ")[0] if ": " in step else step, []).append((step, result))
        for group, steps in groups.items():
            lines = []
            for step, result in steps:
                then = before["steps"].get(step)
                changed = bool(newest_dir) and then is not None and then["passed"] != result["passed"]
                if result["passed"] and not changed and len(steps) > 1:
                    continue
                mark = "pass" if result["passed"] else "FAIL"
                detail = "" if result["passed"] else f": {first_line(result['detail'])}"
                change = f"  [pinned: {'pass' if then['passed'] else 'FAIL'}]" if changed else ""
                lines.append(f"  {mark}  {step}{detail}{change}")
            if len(steps) > 1 and not lines:
                lines.append(f"  pass  {group}: all {len(steps)} steps")
            print("\n".join(lines))
        if newest_dir:
            for step in before["steps"].keys() - run["steps"].keys():
                print(f"  ----  {step}: not reached")
        if run["status"] != 0:
            print("  the road's output, last lines:")
            for line in run["log"].strip().splitlines()[-15:]:
                print("    " + line)
    for key, title in LISTS:
        old = {item for road in ROADS for item in pinned[road].get(key, [])}
        new = {item for road in ROADS for item in newest[road].get(key, [])}
        print(f"\n{title}: {len(new)}")
        if newest_dir:
            for item in sorted(new - old):
                print(f"  new:  {item}")
            for item in sorted(old - new):
                print(f"  gone: {item}")
        elif key != "features":
            for item in sorted(new):
                print(f"  {item}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
