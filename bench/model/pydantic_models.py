"""The same records as pydantic v1 models, as a throughput baseline.

Usage: python3 pydantic_models.py FILE ROUNDS
Reads FILE (a JSON suite list) ROUNDS times with json.loads and
parse_obj_as(List[TestSuiteDTO], ...) and prints the best MB/s.
"""
import json
import sys
import time
from enum import Enum
from typing import List, Optional

from pydantic import BaseModel, Field, parse_obj_as


class BaseDTO(BaseModel):
    id: Optional[int] = Field(...)

    class Config:
        allow_population_by_field_name = True


class TestStepTypeEnum(str, Enum):
    TEST_STEP = "TEST_STEP"
    TEST_CASE = "TEST_CASE"


class ActionParameterDTO(BaseDTO):
    key: str
    value: str
    tagName: str
    actionId: int


class ActionDTO(BaseDTO):
    actionName: str
    actionDescription: str
    actionType: str
    pageName: str
    platform: str
    actionParameters: List[ActionParameterDTO]
    successMessage: str
    errorMessage: str


class TestStepParameterDTO(BaseDTO):
    stepId: int
    key: str
    value: str


class TestCaseParameterDTO(BaseDTO):
    caseId: int
    key: str
    value: str


class TestSuiteParameterDTO(BaseDTO):
    suiteId: int
    key: str
    value: str
    relatedParamId: Optional[str] = None


class ProjectPreferenceDTO(BaseModel):
    id: Optional[int] = None
    projectId: int
    key: str
    value: str
    description: Optional[str] = None
    status: Optional[bool] = None


class TestStepDTO(BaseDTO):
    testStepType: TestStepTypeEnum
    stepOrderNumber: int
    testStepParameters: List[TestStepParameterDTO] = []
    actionDTO: Optional[ActionDTO] = None
    stepCaseDTO: Optional["TestCaseDTO"] = None


class TestCaseDTO(BaseDTO):
    id: int = Field(..., alias="testCaseId")
    testCaseName: str
    testCaseDescription: str
    platform: str
    template: Optional[bool] = Field(...)
    projectId: int
    stepList: List[TestStepDTO] = []
    testCaseParameters: List[TestCaseParameterDTO] = []
    startPageUrl: Optional[str] = None


TestStepDTO.update_forward_refs()


class TestSuiteDTO(BaseDTO):
    id: int
    testSuiteName: str
    testSuiteDescription: str
    platform: str
    browser: Optional[str] = None
    active: bool
    projectId: Optional[int] = None
    caseList: List[TestCaseDTO] = []
    testSuiteParameters: List[TestSuiteParameterDTO] = []
    project_preferences: List[ProjectPreferenceDTO] = Field(default_factory=list, alias="projectPreferenceDTOS")


def main() -> None:
    path, rounds = sys.argv[1], int(sys.argv[2])
    with open(path, "rb") as f:
        data = f.read()
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        suites = parse_obj_as(List[TestSuiteDTO], json.loads(data))
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
        assert len(suites) > 0
    print(f"{len(data) / 1e6 / best:.3f}")


if __name__ == "__main__":
    main()
