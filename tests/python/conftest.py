"""Shared fixtures of the end-to-end tests: they drive the installed module."""

import os
import pathlib

import pytest


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private HOME and TMPDIR for one test."""
    home_dir = tmp_path / "home"
    temp_dir = tmp_path / "tmp"
    home_dir.mkdir()
    temp_dir.mkdir()
    monkeypatch.setenv("HOME", str(home_dir))
    monkeypatch.setenv("TMPDIR", str(temp_dir))
    return home_dir
