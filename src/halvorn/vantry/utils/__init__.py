"""Instance and subclass tests, and the step-function workflow builder."""
