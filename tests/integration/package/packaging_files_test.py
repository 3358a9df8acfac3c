#!/usr/bin/env python3
"""The supervision files of the macOS and Windows packaged forms, read by
real readers: the LaunchAgent property list with plistlib, the Task
Scheduler definition with an XML parser.

packaging_files_test.py PACKAGING_DIR
"""
import plistlib
import sys
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

PACKAGING = Path(sys.argv.pop(1) if len(sys.argv) > 1 else Path(__file__).resolve().parents[3] / "packaging")
TASK = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"


class LaunchAgent(unittest.TestCase):
    def setUp(self):
        with open(PACKAGING / "macos" / "com.korvane.desktop.plist", "rb") as f:
            self.plist = plistlib.load(f)

    def test_started_at_login_and_again_after_every_end_with_a_pause(self):
        self.assertEqual(self.plist["Label"], "com.korvane.desktop")
        self.assertIs(self.plist["RunAtLoad"], True)
        self.assertIs(self.plist["KeepAlive"], True)
        self.assertIsInstance(self.plist["ThrottleInterval"], int)
        self.assertGreaterEqual(self.plist["ThrottleInterval"], 10)

    def test_nothing_to_read_and_no_key_on_the_command_line(self):
        self.assertEqual(self.plist["StandardInPath"], "/dev/null")
        arguments = self.plist["ProgramArguments"]
        self.assertTrue(arguments[-1].endswith("korvane-desktop\" >> agent.log 2>&1"), arguments)
        self.assertIn("chmod 700", arguments[-1])
        for argument in arguments:
            self.assertNotIn("apikey", argument.lower())
        self.assertNotIn("EnvironmentVariables", self.plist)


class ScheduledTask(unittest.TestCase):
    def setUp(self):
        self.task = ET.parse(PACKAGING / "windows" / "korvane-desktop-task.xml").getroot()

    def find(self, path):
        found = self.task.find("/".join(TASK + step for step in path.split("/")))
        self.assertIsNotNone(found, path)
        return found

    def test_started_at_logon_and_again_on_failure_and_after_an_end(self):
        self.assertEqual(self.task.tag, TASK + "Task")
        self.assertEqual(self.find("Triggers/LogonTrigger/Enabled").text, "true")
        self.assertEqual(self.find("Triggers/LogonTrigger/Repetition/Interval").text, "PT5M")
        self.assertEqual(self.find("Settings/RestartOnFailure/Interval").text, "PT1M")
        self.assertGreater(int(self.find("Settings/RestartOnFailure/Count").text), 100)
        # The repetition starts no second agent beside a running one.
        self.assertEqual(self.find("Settings/MultipleInstancesPolicy").text, "IgnoreNew")
        self.assertEqual(self.find("Settings/ExecutionTimeLimit").text, "PT0S")

    def test_runs_as_the_user_without_elevation_and_no_key_on_the_command_line(self):
        self.assertEqual(self.find("Principals/Principal/LogonType").text, "InteractiveToken")
        self.assertEqual(self.find("Principals/Principal/RunLevel").text, "LeastPrivilege")
        self.assertTrue(self.find("Actions/Exec/Command").text.endswith('korvane-desktop.exe"'))
        self.assertIsNone(self.task.find("/".join(TASK + step for step in ("Actions", "Exec", "Arguments"))))
        self.assertTrue(self.find("Actions/Exec/WorkingDirectory").text.startswith("%LOCALAPPDATA%"))


if __name__ == "__main__":
    unittest.main()
