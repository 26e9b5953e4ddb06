"""Facts with checkpoints, and the workflow session engine."""
