"""Errors and naming helpers shared by every module."""
