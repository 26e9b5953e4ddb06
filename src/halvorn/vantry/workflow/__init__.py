"""Facts with checkpoints, and the workflow session engine.

Modules (native unless marked Python):

- `fact`: `FactKey`, the typed name of a fact; `FactChange`, one overwrite
  of a fact; `ProducedFacts`, the changes a rollback undid.
- `quisten`: `Quisten`, the versioned store of one session's facts, in which
  every step closes a checkpoint that can be rolled back;
  `CheckpointMeta`, the record of one checkpoint; `LimitedFacts`, the view
  of the store that one step receives.
- `brannock`: `Brannock`, the engine: it registers workflows, runs each
  session forward and back one step at a time, answers every request with a
  result record, and expires idle sessions in its background thread
  (`BrannockExpiry`).
- `session` (Python): `Workflow`, `Session`, `FormStep` and `UserData`, the
  types the engine runs and hosts subclass.
- `exception` (Python): the workflow errors.
"""
